// The mapping's file, its setters and its durable saving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audiolink/onka_fx.h"
#include "base/file_io.h"
#include "base/log.h"
#include "modulation/mod_cell.h"
#include "net/json.h"

namespace virel {

// Each id's position is its link index in links_ and runtime_; thresholds relies on "filter" being
// index 6.
const char* const kOnkaFxIds[kOnkaFxLinks] = {"stretch", "trill", "ladder", "stutter", "flanger",
                                              "delay",   "filter", "gate",  "reverb"};

namespace {

// The mapping file is read only up to 4 MiB.
constexpr size_t kMaxMappingBytes = 4u << 20;
const char* const kCurveNames[] = {"lin", "exp", "steps", "inv"};

// Rounds to four decimals, so 0.123456 is written as 0.1235.
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

bool modulatableKey(std::string_view key) {
    const ParamInfo* info = findParam(key);
    return info && info->modulatable();
}

// Returns the text before the first dot, or the whole key when there is no dot: "colour.hue" gives
// "colour".
std::string moduleOf(std::string_view key) {
    const size_t dot = key.find('.');
    return std::string(dot == std::string_view::npos ? key : key.substr(0, dot));
}

// A number read from the file or a command; not finite counts as absent.
double finiteNum(const JsonObject& o, std::string_view name, double def) {
    const double v = o.num(name, def);
    return std::isfinite(v) ? v : def;
}

// On a fresh machine the mapping's folder does not exist yet: it is made before the first save.
bool saveMapping(const std::string& path, const std::string& text, std::string& error) {
    // Folders are made only when the path has a slash past its first character. An error from
    // create_directories is ignored, and any failure then surfaces from the write.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ec;
        std::filesystem::create_directories(path.substr(0, slash), ec);
    }
    return writeFileAtomically(path, text, error);
}

}  // namespace

// The result is the name's position plus one: "mirror.amount" and "mirror" both give 4. Matching
// is exact and case-sensitive.
int onkaFxEffectOf(std::string_view text) {
    static const char* const names[] = {"feedback", "colour", "transform", "mirror", "rgbshift", "threshold", "text",
                                        "displace", "lut",    "scope",     "shake",  "gradient", "echo"};
    const size_t dot = text.find('.');
    const std::string_view module = dot == std::string_view::npos ? text : text.substr(0, dot);
    for (int i = 0; i < 13; ++i) {
        if (module == names[i]) return i + 1;
    }
    return 0;
}

// Unknown names fall back to 0, the same as "lin".
uint8_t onkaFxCurveByName(std::string_view name) {
    for (uint8_t i = 0; i < 4; ++i) {
        if (name == kCurveNames[i]) return i;
    }
    return 0;
}

// Each link gets a presence key name: "filter.lowpassHz" for the filter, "send.reverb" for reverb,
// and "<id>.engaged" for the rest. The worker thread starts last, once every member it uses
// exists.
OnkaFx::OnkaFx() : links_(emptyLinks()) {
    for (int i = 0; i < kOnkaFxLinks; ++i) {
        const std::string id = kOnkaFxIds[i];
        presenceNames_[i] = id == "filter" ? "filter.lowpassHz" : id == "reverb" ? "send.reverb" : id + ".engaged";
    }
    presenceKeys_.reserve(kOnkaFxLinks);
    for (const std::string& name : presenceNames_) presenceKeys_.emplace_back(name.c_str());
    worker_ = std::thread([this] { saveWorker(); });
}

// The worker checks savePending_ before stopping_, so text queued before this point is still
// written before join returns.
OnkaFx::~OnkaFx() {
    {
        std::lock_guard<std::mutex> lock(saveMutex_);
        stopping_ = true;
    }
    saveCv_.notify_all();
    worker_.join();
}

std::vector<OnkaFxLink> OnkaFx::emptyLinks() {
    std::vector<OnkaFxLink> out(kOnkaFxLinks);
    for (int i = 0; i < kOnkaFxLinks; ++i) out[i].id = kOnkaFxIds[i];
    return out;
}

// Stores the module name without its dot, at most once per link.
void OnkaFx::addLayer(OnkaFxLink& link, std::string_view key) {
    const std::string module = moduleOf(key);
    if (std::find(link.layers.begin(), link.layers.end(), module) == link.layers.end()) link.layers.push_back(module);
}

// Returns false only when the text is not JSON or "links" is not an array of objects. Bad entries
// inside are dropped silently: rows need an instrument key and a known, modulatable parameter,
// sets need a known, modulatable parameter, and links need an id. Non-finite numbers fall back to
// their defaults. Every row's and set's module is added as a layer, so load places it.
bool OnkaFx::parse(const std::string& text, std::vector<OnkaFxLink>& links) {
    JsonObject top;
    if (!top.parse(text.data(), text.size())) return false;
    const JsonValue* list = top.find("links");
    std::vector<JsonObject> objects;
    if (!list || list->kind != JsonValue::Array || !jsonObjectArray(list->text, objects)) return false;
    links.clear();
    for (const JsonObject& o : objects) {
        OnkaFxLink link;
        link.id = o.str("id");
        link.on = o.flag("on", true);
        link.onBelowHz = static_cast<float>(finiteNum(o, "onBelowHz", 0));
        link.onAboveHz = static_cast<float>(finiteNum(o, "onAboveHz", 0));
        std::vector<JsonObject> rows;
        if (const JsonValue* v = o.find("rows"); v && v->kind == JsonValue::Array) jsonObjectArray(v->text, rows);
        for (const JsonObject& r : rows) {
            OnkaFxRow row;
            row.onka = r.str("onka");
            row.key = r.str("key");
            row.depth = static_cast<float>(finiteNum(r, "depth", 0.5));
            row.curve = onkaFxCurveByName(r.str("curve", "lin"));
            row.follow = static_cast<float>(finiteNum(r, "follow", 0));
            if (!row.onka.empty() && onkaFxEffectOf(row.key) != 0 && modulatableKey(row.key)) link.rows.push_back(row);
        }
        std::vector<JsonObject> sets;
        if (const JsonValue* v = o.find("sets"); v && v->kind == JsonValue::Array) jsonObjectArray(v->text, sets);
        for (const JsonObject& s : sets) {
            OnkaFxSet set{s.str("key"), static_cast<float>(finiteNum(s, "value", 0))};
            if (onkaFxEffectOf(set.key) != 0 && modulatableKey(set.key)) link.sets.push_back(set);
        }
        std::vector<std::string> layers;
        if (const JsonValue* v = o.find("layers"); v && v->kind == JsonValue::Array) jsonArrayElements(v->text, layers);
        for (std::string layer : layers) {
            // Elements arrive as raw text, so the surrounding quotes are stripped: "\"mirror\""
            // becomes mirror. No escape sequences are decoded.
            if (layer.size() >= 2 && layer.front() == '"' && layer.back() == '"') layer = layer.substr(1, layer.size() - 2);
            if (onkaFxEffectOf(layer + ".") != 0) addLayer(link, layer + ".");
        }
        for (const OnkaFxRow& r : link.rows) addLayer(link, r.key);
        for (const OnkaFxSet& s : link.sets) addLayer(link, s.key);
        if (!link.id.empty()) links.push_back(std::move(link));
    }
    return true;
}

// Always returns kOnkaFxLinks links in kOnkaFxIds order. Unknown ids are dropped, missing ids stay
// empty, and for a repeated id the last one wins.
std::vector<OnkaFxLink> OnkaFx::inOrder(const std::vector<OnkaFxLink>& links) {
    std::vector<OnkaFxLink> out = emptyLinks();
    for (const OnkaFxLink& l : links) {
        for (OnkaFxLink& slot : out) {
            if (slot.id == l.id) slot = l;
        }
    }
    return out;
}

// A missing, oversized or unparsable file leaves links_ unchanged. path_ is still set, so the next
// setter's save overwrites that file.
void OnkaFx::setFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    std::string text;
    std::vector<OnkaFxLink> read;
    if (!path.empty() && readRegularFile(path, kMaxMappingBytes, text) == FileReadResult::Ok && parse(text, read)) links_ = inOrder(read);
}

// withState adds each link's "loaded" list of chain indices and the effects that found no slot.
// Saves to file pass false, so runtime state never reaches disk.
std::string OnkaFx::encodeLocked(bool withState) const {
    JsonWriter w("onkaFx");
    std::string links = "[";
    for (size_t i = 0; i < links_.size(); ++i) {
        const OnkaFxLink& l = links_[i];
        JsonWriter o;
        o.str("id", l.id);
        o.sep("on") += l.on ? "true" : "false";
        o.raw("layers", jsonStringArray(l.layers));
        std::string rows = "[";
        for (size_t k = 0; k < l.rows.size(); ++k) {
            const OnkaFxRow& r = l.rows[k];
            JsonWriter rw;
            rw.str("onka", r.onka);
            rw.str("key", r.key);
            rw.num("depth", round4(r.depth));
            // A curve above 3 is written as "?", which reads back as lin.
            rw.str("curve", r.curve <= 3 ? kCurveNames[r.curve] : "?");
            if (r.follow != 0) rw.num("follow", round4(r.follow));
            if (k) rows += ',';
            rows += rw.str();
        }
        rows += ']';
        o.raw("rows", rows);
        std::string sets = "[";
        for (size_t k = 0; k < l.sets.size(); ++k) {
            JsonWriter sw;
            sw.str("key", l.sets[k].key);
            sw.num("value", round4(l.sets[k].value));
            if (k) sets += ',';
            sets += sw.str();
        }
        sets += ']';
        o.raw("sets", sets);
        // Gates of 0 are omitted; parse reads a missing gate as 0.
        if (l.onBelowHz > 0) o.num("onBelowHz", l.onBelowHz);
        if (l.onAboveHz > 0) o.num("onAboveHz", l.onAboveHz);
        if (withState && i < static_cast<size_t>(kOnkaFxLinks)) {
            std::string loadedIn = "[";
            std::vector<std::string> noSlot;
            for (int f = 0; f < kChannels; ++f) {
                const Runtime& rt = runtime_[f][i];
                if (rt.loaded) {
                    if (loadedIn.size() > 1) loadedIn += ',';
                    loadedIn += static_cast<char>('0' + f);
                }
                noSlot.insert(noSlot.end(), rt.noSlot.begin(), rt.noSlot.end());
            }
            loadedIn += ']';
            o.raw("loaded", loadedIn);
            o.raw("noSlot", jsonStringArray(noSlot));
        }
        if (i) links += ',';
        links += o.str();
    }
    links += ']';
    w.raw("links", links);
    return w.str();
}

std::string OnkaFx::encode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return encodeLocked(true);
}

// Writes synchronously on the calling thread. With no path set, it reports success.
bool OnkaFx::saveLocked() {
    if (path_.empty()) return true;
    std::string error;
    if (saveMapping(path_, encodeLocked(false) + "\n", error)) return true;
    logLine(LogStream::Err, "virel: cannot save the onka effect mapping: %s\n", error.c_str());
    return false;
}

OnkaFxLink* OnkaFx::findLocked(std::string_view id) {
    for (OnkaFxLink& l : links_) {
        if (l.id == id) return &l;
    }
    return nullptr;
}

// A failed save is reported on standard error; the edit stays in force for this session, so
// the setter still answers success (the command did what it said; the disk did not).
bool OnkaFx::setOn(std::string_view id, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    if (!l) return false;
    l->on = on;
    saveLocked();
    return true;
}

// The value is in the parameter's own units. An existing set for the same key is overwritten, and
// the key's module becomes a layer. reloadAll_ makes the next tick unload every loaded link so it
// loads again with the new sets.
bool OnkaFx::setStart(std::string_view id, std::string_view key, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    if (!l || onkaFxEffectOf(key) == 0 || !modulatableKey(key) || !std::isfinite(value)) return false;
    addLayer(*l, key);
    reloadAll_ = true;
    auto it = std::find_if(l->sets.begin(), l->sets.end(), [&](const OnkaFxSet& s) { return s.key == key; });
    if (it != l->sets.end()) {
        it->value = static_cast<float>(value);
    } else {
        l->sets.push_back({std::string(key), static_cast<float>(value)});
    }
    saveLocked();
    return true;
}

// Returns false when the link has no set for key.
bool OnkaFx::clearStart(std::string_view id, std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    if (!l) return false;
    auto it = std::find_if(l->sets.begin(), l->sets.end(), [&](const OnkaFxSet& s) { return s.key == key; });
    if (it == l->sets.end()) return false;
    l->sets.erase(it);
    reloadAll_ = true;
    saveLocked();
    return true;
}

// effect is given without a dot. Turning a layer off also removes every row and set on that
// module; layers are stored without dots, so the removal compares effect as given.
bool OnkaFx::setLayer(std::string_view id, std::string_view effect, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    const std::string module = std::string(effect) + ".";
    if (!l || onkaFxEffectOf(module) == 0) return false;
    if (on) {
        addLayer(*l, module);
    } else {
        l->layers.erase(std::remove(l->layers.begin(), l->layers.end(), std::string(effect)), l->layers.end());
        std::erase_if(l->rows, [&](const OnkaFxRow& r) { return moduleOf(r.key) == effect; });
        std::erase_if(l->sets, [&](const OnkaFxSet& s) { return moduleOf(s.key) == effect; });
    }
    reloadAll_ = true;
    saveLocked();
    return true;
}

// Only the filter link has gates, and 0 turns a gate off. The negated comparisons reject NaN. No
// reload is needed because thresholds reads the gates every frame.
bool OnkaFx::setGate(std::string_view id, double below, double above) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    if (!l || id != "filter" || !(below >= 0) || !(above >= 0) || !std::isfinite(below) || !std::isfinite(above))
        return false;
    l->onBelowHz = static_cast<float>(below);
    l->onAboveHz = static_cast<float>(above);
    saveLocked();
    return true;
}

// A negative index appends, and any other index must name an existing row. The new row's module is
// added as a layer; the replaced row's module stays.
bool OnkaFx::setRow(std::string_view id, int index, const OnkaFxRow& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    if (!l || onkaFxEffectOf(row.key) == 0 || row.onka.empty() || !modulatableKey(row.key)) return false;
    if (!std::isfinite(row.depth) || !std::isfinite(row.follow)) return false;
    if (index >= 0 && static_cast<size_t>(index) >= l->rows.size()) return false;
    addLayer(*l, row.key);
    if (index >= 0) {
        l->rows[static_cast<size_t>(index)] = row;
    } else {
        l->rows.push_back(row);
    }
    reloadAll_ = true;
    saveLocked();
    return true;
}

// An unknown curve name becomes lin. Finiteness is checked by the overload after the values are
// narrowed to float.
bool OnkaFx::setRow(std::string_view id, int index, std::string_view onka, std::string_view key, double depth,
                    std::string_view curve, double follow) {
    OnkaFxRow row{std::string(onka), std::string(key), static_cast<float>(depth), onkaFxCurveByName(curve),
                  static_cast<float>(follow)};
    return setRow(id, index, row);
}

// Rows after index move down by one.
bool OnkaFx::clearRow(std::string_view id, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OnkaFxLink* l = findLocked(id);
    if (!l || index < 0 || static_cast<size_t>(index) >= l->rows.size()) return false;
    l->rows.erase(l->rows.begin() + index);
    reloadAll_ = true;
    saveLocked();
    return true;
}

std::vector<OnkaFxLink> OnkaFx::links() {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_;
}

// Out-of-range indices return false before the lock is taken.
bool OnkaFx::loaded(int followSlot, int link) {
    if (followSlot < 0 || followSlot >= kChannels || link < 0 || link >= kOnkaFxLinks) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return runtime_[followSlot][link].loaded;
}

// Holds saveMutex_ except while writing. The path and text are copied out, and saving_ is set so
// flushSaves also waits for a write in flight. Text queued during a write is picked up on the next
// pass. Pending text is checked before stopping_, so the last request is written before the thread
// exits.
void OnkaFx::saveWorker() {
    std::unique_lock<std::mutex> lock(saveMutex_);
    for (;;) {
        saveCv_.wait(lock, [this] { return stopping_ || savePending_; });
        if (savePending_) {
            const std::string path = savePath_;
            const std::string text = std::move(saveText_);
            savePending_ = false;
            saving_ = true;
            lock.unlock();
            std::string error;
            if (!saveMapping(path, text, error))
                logLine(LogStream::Err, "virel: cannot save the onka effect mapping: %s\n", error.c_str());
            lock.lock();
            saving_ = false;
            saveCv_.notify_all();
            continue;
        }
        if (stopping_) return;
    }
}

// Woken by the worker after each write. It returns once nothing is queued and nothing is being
// written.
void OnkaFx::flushSaves() {
    std::unique_lock<std::mutex> lock(saveMutex_);
    saveCv_.wait(lock, [this] { return !savePending_ && !saving_; });
}

}  // namespace virel
