/*
 * Lists, resolves, probes and thumbnails the clips under one media root, and picks clips at
 * random. rows() walks the tree with Walk, which remembers each folder's device and inode so that
 * link cycles end, then sorts the result; listJson and randomClip walk afresh on every call. probe
 * and thumbnail accept only names that resolve() turns into a regular file, then pass that file to
 * the callbacks given at construction. The random state is the only mutable member and is shared
 * under randomMutex_.
 */
#include "sources/media_library.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <utility>

#include "net/json.h"
#include "sources/media_file.h"

namespace virel {

namespace {

// A thumbnail is a small JPEG; a cache file far larger than that is not one of ours.
constexpr size_t kMaxThumbBytes = 4 * 1024 * 1024;

// Traversal state for one rows() call: rows collects the results, and entered holds the (device,
// inode) of every folder already walked.
struct Walk {
    const std::string& root;
    std::vector<MediaLibrary::Row>& rows;
    std::set<std::pair<dev_t, ino_t>> entered;

    void folder(const std::string& dir, const std::string& prefix) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;  // a folder that cannot be read is left out
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        // Sorting makes each folder's files, and the folders it enters, come in byte order.
        std::sort(names.begin(), names.end());
        // Real folders before linked ones, so a folder reached both ways is listed by its
        // own name.
        std::vector<std::pair<std::string, std::string>> linked;  // (full, rel)
        for (const std::string& name : names) {
            if (name.empty() || name[0] == '.') continue;  // hidden, and "." and ".."
            const std::string full = dir + "/" + name;
            const std::string rel = prefix + name;
            struct stat st{}, lst{};
            // stat follows links and decides what the entry is; lstat only tells whether it was
            // reached through a link. A dangling link fails stat and is skipped.
            if (::stat(full.c_str(), &st) != 0 || ::lstat(full.c_str(), &lst) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (S_ISLNK(lst.st_mode))
                    linked.emplace_back(full, rel);
                else
                    enter(full, rel, st);
            } else if (S_ISREG(st.st_mode) && isClipName(name) && isSafeClipPath(rel) && isValidUtf8(rel)) {
                rows.push_back({rel, static_cast<int64_t>(st.st_size)});
            }
        }
        for (const auto& [full, rel] : linked) {
            struct stat st{};
            if (::stat(full.c_str(), &st) == 0) enter(full, rel, st);
        }
    }
    // Links may lead back up the tree: each folder is entered once.
    void enter(const std::string& full, const std::string& rel, const struct stat& st) {
        // insert reports true only on the first visit, so a second path to a folder already walked
        // adds nothing.
        if (entered.insert({st.st_dev, st.st_ino}).second) folder(full, rel + "/");
    }
};

bool regularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool clipFileExists(const MediaRoot& root, const std::string& name) {
    const std::string file = root.resolve(name);
    return !file.empty() && regularFile(file);
}

std::string MediaLibrary::resolve(const std::string& name) const {
    if (root_.empty() || !isSafeClipPath(name) || !isClipName(name)) return {};
    const std::string file = MediaRoot{root_}.resolve(name);
    return regularFile(file) ? file : std::string();
}

std::vector<MediaLibrary::Row> MediaLibrary::rows() const {
    std::vector<Row> out;
    if (root_.empty()) return out;
    Walk walk{root_, out, {}};
    struct stat st{};
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    // The root counts as entered, so a link back up to it is not walked again.
    walk.entered.insert({st.st_dev, st.st_ino});
    std::string dir = root_;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    walk.folder(dir, "");
    // This sort is needed because linked folders are walked after the rest of their parent. Byte
    // order puts "a.mp4" before "a/b.mp4", since '.' sorts before '/'.
    std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
    return out;
}

std::string MediaLibrary::listJson() {
    std::string text = "[";
    bool first = true;
    for (const Row& row : rows()) {
        JsonWriter w;
        // The id is derived from the path alone, so it can be recomputed from any name a client
        // sends.
        w.str("id", clipIdFor(row.path));
        w.str("path", row.path);
        w.integer("bytes", static_cast<long long>(row.bytes));
        if (!first) text += ",";
        first = false;
        text += w.str();
    }
    return text + "]";
}

bool MediaLibrary::probe(const std::string& name, ClipInfo& info, std::string& id) {
    const std::string file = resolve(name);
    // id is left untouched when the name does not resolve or no probe callback was given.
    if (file.empty() || !probe_) return false;
    id = clipIdFor(name);
    return probe_(file, info);
}

std::string MediaLibrary::thumbnail(const std::string& name, std::string& id) {
    const std::string file = resolve(name);
    if (file.empty()) return {};
    id = clipIdFor(name);
    const std::string dir = MediaRoot{root_}.resolve(".thumbs");
    const std::string cache = dir + "/" + id + ".jpg";
    // A missing, oversized or empty cache file all read as "", which sends the clip to the
    // thumbnail callback again.
    std::string bytes = readSmallFile(cache, kMaxThumbBytes);
    if (bytes.empty() && thumb_) {
        // 320 is the widest the thumbnail may be.
        bytes = thumb_(file, 320);
        if (!bytes.empty()) {
            ::mkdir(dir.c_str(), 0755);  // an existing folder is fine; a failure only skips the cache
            // The write's result is ignored; a failed write only means the next call renders
            // again.
            writeFileAtomically(cache, bytes);
        }
    }
    return bytes;
}

std::string MediaLibrary::randomClip(const std::string& exclude) {
    std::vector<Row> all = rows();
    // If the excluded path was the only clip, the list is now empty and "" is returned.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Row& r) { return r.path == exclude; }), all.end());
    if (all.empty()) return {};
    uint32_t s;
    {
        std::lock_guard<std::mutex> lock(randomMutex_);
        // Seeded once from the monotonic clock. The low bit is forced to 1 because a state of 0
        // never changes under the shifts below.
        if (random_ == 0) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
            random_ = static_cast<uint32_t>(ns) | 1u;
        }
        // One xorshift32 step (shifts 13, 17, 5), taken under the lock so concurrent callers each
        // advance the state once.
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        s = random_;
    }
    // Example: with s = 10 and 4 clips, the clip at index 2 is returned.
    return all[s % all.size()].path;
}

}  // namespace virel
