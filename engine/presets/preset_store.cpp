/*
 * Keeps scene and chain presets as one JSON file each in a directory, named by an id derived from
 * the preset's name and checked before any path is built from it. Saves capture the engine and
 * replace the file atomically. Loads read a size-bounded file, parse it, then either apply it at
 * once or stage it for applyPending to apply on the next frame. PresetListing serves a cached JSON
 * array of {id, name} entries that it rebuilds only after inotify reports a change or a store
 * calls invalidate(). Each store guards its current name, last report and staged preset with
 * mutex_, and an atomic flag lets applyPending return early without taking the lock.
 */
#include "presets/preset_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/json.h"

namespace virel {

// An id is 1 to 128 characters of a-z, 0-9 and '-', with no hyphen at either end; since '/' and
// '.' can never pass, an id used as a file stem stays inside the directory.
bool presetIdValid(const std::string& id) {
    if (id.empty() || id.size() > 128 || id.front() == '-' || id.back() == '-') return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Each run of non-alphanumeric characters becomes one hyphen, and leading or trailing runs vanish:
// "My  Scene #2!" gives "my-scene-2". Bytes outside ASCII count as gaps, so "!!!" gives "", and a
// long name can exceed 128 characters; callers catch both with presetIdValid.
std::string presetIdFromName(const std::string& name) {
    std::string id;
    bool gap = false;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !id.empty()) id += '-';
            gap = false;
            id += c;
        } else {
            gap = true;
        }
    }
    return id;
}

// The size check needs at least one character before ".json", and stems that fail presetIdValid
// are skipped. An unopenable directory yields an empty list, and the result is sorted so listings
// come out in a stable order.
std::vector<std::string> presetIdsIn(const std::string& dir) {
    std::vector<std::string> ids;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return ids;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        std::string id = name.substr(0, name.size() - 5);
        if (presetIdValid(id)) ids.push_back(std::move(id));
    }
    ::closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

namespace {

// Creates only the last path component. An existing path is accepted only if stat shows it is a
// directory, so a plain file of that name counts as failure.
bool makeDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that fails to parse gives an empty name, which rescan replaces with the id.
std::string sceneNameOf(const std::string& text) {
    Preset p;
    std::string error;
    return presetFromJson(text, p, error) ? p.name : std::string();
}

std::string chainNameOf(const std::string& text) {
    ChainPreset p;
    std::string error;
    return chainFromJson(text, p, error) ? p.name : std::string();
}

// Reads a preset file of either kind; false with the store's message.
bool readPresetFile(const std::string& path, const std::string& id, const char* missing, std::string& text,
                    std::string& error) {
    // Missing, and any result not matched here, leaves the switch and builds the caller's message,
    // for example: no preset "foo".
    switch (readRegularFile(path, kPresetMaxBytes, text)) {
    case FileReadResult::Ok:
        return true;
    case FileReadResult::TooLarge:
        error = id + ": too large";
        return false;
    case FileReadResult::Missing:
        break;
    }
    error = std::string(missing) + " \"" + id + "\"";
    return false;
}

}  // namespace

// ---- listing ---------------------------------------------------------------------------

PresetListing::PresetListing(std::string dir, NameFn nameOf) : dir_(std::move(dir)), nameOf_(nameOf) {}

// Closing the inotify descriptor also drops its watch.
PresetListing::~PresetListing() {
    if (inotify_ >= 0) ::close(inotify_);
}

// Marks the cache stale so a save or delete from this process appears on the next json() call,
// even if the inotify event has not been read yet.
void PresetListing::invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    stale_ = true;
}

std::string PresetListing::cached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return json_;
}

// Runs under mutex_. The descriptor is non-blocking so json() can drain it without waiting. If the
// directory does not exist yet, the watch fails and watch_ stays -1, and the next call tries
// again.
void PresetListing::watch() {
    if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || watch_ >= 0) return;
    watch_ = ::inotify_add_watch(inotify_, dir_.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
}

// Drains every queued event. Any event at all marks the cache stale, because event contents are
// not matched against entries.
std::string PresetListing::json() {
    std::lock_guard<std::mutex> lock(mutex_);
    watch();
    if (watch_ < 0) {
        stale_ = true;  // nothing tells us of changes: look every time
    } else {
        // The buffer is aligned so the cast below is valid. Records vary in length: each is the
        // fixed header plus ev->len bytes of name.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(inotify_, buf, sizeof buf);
            // On the non-blocking descriptor, an empty queue makes read fail with EAGAIN, which
            // ends the loop.
            if (n <= 0) break;
            stale_ = true;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                // When the directory is deleted or moved, or the kernel drops the watch, watch_ is
                // cleared so the next json() call watches the path again, possibly on a recreated
                // directory.
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    ::inotify_rm_watch(inotify_, watch_);
                    watch_ = -1;  // watched again on the next call
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    if (stale_) rescan();
    return json_;
}

// Runs with mutex_ held and rebuilds the whole array. A cached name is reused only when mtime,
// size and inode all match; the inode catches a file replaced by rename with the same size and
// timestamp. Entries for files that have gone are dropped when fresh replaces entries_.
void PresetListing::rescan() {
    stale_ = false;
    std::map<std::string, Entry> fresh;
    std::string out = "[";
    for (const std::string& id : presetIdsIn(dir_)) {
        const std::string path = dir_ + "/" + id + ".json";
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        Entry e;
        // Nanoseconds since the epoch: a file stamped 1 s plus 500,000,000 ns gives 1500000000.
        e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        e.size = st.st_size;
        e.inode = st.st_ino;
        auto old = entries_.find(id);
        if (old != entries_.end() && old->second.mtimeNs == e.mtimeNs && old->second.size == e.size &&
            old->second.inode == e.inode) {
            e.name = old->second.name;
        } else {
            std::string text;
            if (readRegularFile(path, kPresetMaxBytes, text) == FileReadResult::Ok) e.name = nameOf_(text);
        }
        // More than one character means something already follows '[', so a separating comma is
        // needed.
        if (out.size() > 1) out += ',';
        JsonWriter w;
        w.str("id", id);
        w.str("name", e.name.empty() ? id : e.name);
        out += w.str();
        fresh.emplace(id, std::move(e));
    }
    out += ']';
    entries_ = std::move(fresh);
    json_ = std::move(out);
}

// ---- scene presets ---------------------------------------------------------------------

PresetStore::PresetStore(std::string dir, PresetApplyWhen when)
    : dir_(std::move(dir)), when_(when), listing_(dir_, sceneNameOf) {}

bool PresetStore::ensureDir() const { return makeDir(dir_); }

// Different names can map to one id, so "Night Set" and "night-set" both write night-set.json. The
// listing is invalidated even when the write fails. current_ keeps the name as given, not the id.
bool PresetStore::save(const std::string& name, std::string& idOut, std::string& error) {
    if (!engine_.graph) {
        error = "no engine bound";
        return false;
    }
    idOut = presetIdFromName(name);
    if (!presetIdValid(idOut)) {
        error = "\"" + name + "\" has no usable name in it";
        return false;
    }
    if (!makeDir(dir_)) {
        error = "cannot use preset directory " + dir_;
        return false;
    }
    // Captured under the rack lock, written after releasing it.
    const std::string text = presetToJson(presetCapture(name, engine_));
    const bool ok = presetWriteFileAtomically(pathFor(idOut), text, error);
    listing_.invalidate();
    if (ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = name;
    }
    return ok;
}

// The id is checked before pathFor uses it. With immediate apply, the preset is applied on the
// calling thread. Otherwise it is staged, and a second load before applyPending replaces the
// staged preset, although the sources of both loads have already been applied.
bool PresetStore::load(const std::string& id, const PresetRecallMask& mask, std::string& error) {
    if (!presetIdValid(id)) {
        error = "\"" + id + "\" is not a preset id";
        return false;
    }
    std::string text;
    if (!readPresetFile(pathFor(id), id, "no preset", text, error)) return false;
    Preset preset;
    std::string message;
    if (!presetFromJson(text, preset, message)) {
        error = id + ": " + message;
        return false;
    }
    if (preset.name.empty()) preset.name = id;
    if (when_ == PresetApplyWhen::immediately) {
        if (!engine_.graph) {
            error = "no engine bound";
            return false;
        }
        PresetApplyReport report = presetApply(preset, mask, engine_);
        std::lock_guard<std::mutex> lock(mutex_);
        lastReport_ = std::move(report);
        current_ = preset.name;
        return true;
    }
    // The sources are set here rather than on the frame: loading a clip opens a file, which
    // the frame thread never waits for. The rest waits for the next frame.
    PresetApplyReport sources;
    // Sources are cleared from the staged mask so applyPending does not open the clips a second
    // time.
    PresetRecallMask rest = mask;
    if (mask.sources && engine_.graph) sources = presetApplySources(preset, engine_);
    rest.sources = false;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(preset);
    pendingMask_ = rest;
    pendingSources_ = std::move(sources);
    // Set after the staged fields are written, so an acquire load in applyPending that sees true
    // is sure to find them.
    pendingFlag_.store(true, std::memory_order_release);
    return true;
}

// Deleting a file that does not exist also reports failure.
bool PresetStore::remove(const std::string& id, std::string& error) {
    if (!presetIdValid(id)) {
        error = "\"" + id + "\" is not a preset id";
        return false;
    }
    const bool ok = ::unlink(pathFor(id).c_str()) == 0;
    listing_.invalidate();
    if (!ok) error = "could not delete \"" + id + "\"";
    return ok;
}

std::string PresetStore::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

// Moves the staged preset out under the lock and applies it outside the lock. If no engine is
// bound, the staged preset is still consumed and discarded. The source report from load is merged
// in so the caller gets a single report.
bool PresetStore::applyPending(PresetApplyReport* report, std::string* name) {
    if (!pendingFlag_.load(std::memory_order_acquire)) return false;
    Preset preset;
    PresetRecallMask mask;
    PresetApplyReport sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        preset = std::move(pending_);
        pending_ = Preset();
        mask = pendingMask_;
        sources = std::move(pendingSources_);
        pendingSources_ = PresetApplyReport();
        // Relaxed is enough here, because this store and the one in load both happen under mutex_.
        pendingFlag_.store(false, std::memory_order_relaxed);
    }
    if (!engine_.graph) return false;
    PresetApplyReport result = presetApply(preset, mask, engine_);
    result.merge(sources);
    if (report) *report = result;
    if (name) *name = preset.name;
    std::lock_guard<std::mutex> lock(mutex_);
    lastReport_ = std::move(result);
    current_ = preset.name;
    return true;
}

// ---- chain presets ---------------------------------------------------------------------

ChainStore::ChainStore(std::string dir, PresetApplyWhen when)
    : dir_(std::move(dir)), when_(when), listing_(dir_, chainNameOf) {}

// chain must lie in [0, kChainCount), and the current name is tracked per chain. Otherwise this
// follows the same id and write steps as a scene save.
bool ChainStore::save(const std::string& name, int chain, std::string& idOut, std::string& error) {
    if (!engine_.graph) {
        error = "no engine bound";
        return false;
    }
    if (chain < 0 || chain >= kChainCount) {
        error = "channel out of range";
        return false;
    }
    idOut = presetIdFromName(name);
    if (!presetIdValid(idOut)) {
        error = "\"" + name + "\" has no usable name in it";
        return false;
    }
    if (!makeDir(dir_)) {
        error = "cannot use chain directory " + dir_;
        return false;
    }
    const std::string text = chainToJson(chainCapture(name, chain, engine_));
    const bool ok = presetWriteFileAtomically(pathFor(idOut), text, error);
    listing_.invalidate();
    if (ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_[chain] = name;
    }
    return ok;
}

// Each chain has its own staged slot: loads for different chains pile up until applyPending, while
// a repeat load for the same chain keeps only the latest. Nothing is split off here to apply
// early, unlike scene sources.
bool ChainStore::load(const std::string& id, int chain, std::string& error) {
    if (!presetIdValid(id)) {
        error = "\"" + id + "\" is not a chain id";
        return false;
    }
    if (chain < 0 || chain >= kChainCount) {
        error = "channel out of range";
        return false;
    }
    std::string text;
    if (!readPresetFile(pathFor(id), id, "no chain preset", text, error)) return false;
    ChainPreset preset;
    std::string message;
    if (!chainFromJson(text, preset, message)) {
        error = id + ": " + message;
        return false;
    }
    if (preset.name.empty()) preset.name = id;
    if (when_ == PresetApplyWhen::immediately) {
        if (!engine_.graph) {
            error = "no engine bound";
            return false;
        }
        PresetApplyReport report = chainApply(preset, chain, engine_);
        std::lock_guard<std::mutex> lock(mutex_);
        lastReport_ = std::move(report);
        current_[chain] = preset.name;
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[chain] = std::move(preset);
    pendingFor_[chain] = true;
    anyPending_.store(true, std::memory_order_release);
    return true;
}

bool ChainStore::remove(const std::string& id, std::string& error) {
    if (!presetIdValid(id)) {
        error = "\"" + id + "\" is not a chain id";
        return false;
    }
    const bool ok = ::unlink(pathFor(id).c_str()) == 0;
    listing_.invalidate();
    if (!ok) error = "could not delete \"" + id + "\"";
    return ok;
}

std::string ChainStore::current(int chain) const {
    if (chain < 0 || chain >= kChainCount) return "";
    std::lock_guard<std::mutex> lock(mutex_);
    return current_[chain];
}

// Chains are applied in index order. The caller's report merges all of them, but lastReport_ ends
// up holding only the last chain applied.
bool ChainStore::applyPending(PresetApplyReport* report) {
    if (!anyPending_.load(std::memory_order_acquire)) return false;
    ChainPreset taken[3];
    bool has[3] = {};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c = 0; c < 3; ++c) {
            if (!pendingFor_[c]) continue;
            taken[c] = std::move(pending_[c]);
            pending_[c] = ChainPreset();
            pendingFor_[c] = false;
            has[c] = true;
        }
        anyPending_.store(false, std::memory_order_relaxed);
    }
    // As with scenes, the taken presets are dropped when no engine is bound.
    if (!engine_.graph) return false;
    PresetApplyReport merged;
    for (int c = 0; c < 3; ++c) {
        if (!has[c]) continue;
        PresetApplyReport one = chainApply(taken[c], c, engine_);
        merged.merge(one);
        std::lock_guard<std::mutex> lock(mutex_);
        lastReport_ = std::move(one);
        current_[c] = taken[c].name;
    }
    if (report) *report = std::move(merged);
    return true;
}

}  // namespace virel
