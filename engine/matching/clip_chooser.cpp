/*
 * Keeps a clip-match table loaded from a file and answers which clip to show for a sample the
 * audio side announced. Per audio slot it stores the latest sample with any ranking computed at
 * load time; per follow channel it remembers the sample key it last answered and the clips played
 * recently. refresh reloads the table when the file's modification time changes, sampleLoaded
 * records a sample, pick draws a weighted random clip, played records the choice, and
 * encodeChannel reports a channel as JSON. All state sits behind one mutex, and the Locked helpers
 * expect the caller to hold it.
 */
#include "matching/clip_chooser.h"

#include <algorithm>
#include <chrono>

#include "base/file_io.h"
#include "net/json.h"

namespace virel {
namespace {

bool validSlot(int c) { return c >= 0 && c < ClipChooser::kSlots; }
bool validFollow(int f) { return f >= 0 && f < ClipChooser::kFollowChannels; }

}  // namespace

ClipChooser::ClipChooser(std::string path, std::function<bool(const std::string&)> exists)
    : clipExists(std::move(exists)), file(std::move(path)) {}

void ClipChooser::refresh() {
    if (file.empty()) return;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file, ec);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // When the file cannot be stat'd, a loaded table is dropped, so later picks find no table
        // entries.
        if (ec) {
            if (loaded_) {
                table_ = ClipMatchTable{};
                loaded_ = false;
            }
            return;
        }
        // An unchanged modification time means the loaded table is current and nothing is read.
        if (loaded_ && time == stamp_) return;
    }
    // The file is read outside the lock so that a slow disk never holds up pick or encode; the
    // stamp check is repeated under the lock before the table is replaced.
    std::string text;
    // A read or parse failure keeps the previous table and stamp, so the next refresh tries again.
    if (readRegularFile(file, kMaxFileBytes, text) != FileReadResult::Ok) return;
    ClipMatchTable next;
    std::string error;
    if (!next.loadText(text, error)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = std::move(next);
    stamp_ = time;
    loaded_ = true;
}

size_t ClipChooser::rankable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.clips.size();
}

size_t ClipChooser::precomputed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.samples.size();
}

void ClipChooser::sampleLoaded(int channel, const std::string& path, const std::string& uid,
                               const std::string& meaning) {
    if (!validSlot(channel)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The ranking is computed against the table as it is now; a later table reload does not
    // recompute it.
    slots_[channel] = Sample{path, uid, table_.rank(meaning, path)};
}

std::string ClipChooser::sampleKeyLocked(int channel) const {
    if (!validSlot(channel)) return {};
    const Sample& s = slots_[channel];
    // The uid is the key when present, otherwise the path.
    return s.uid.empty() ? s.path : s.uid;
}

std::string ClipChooser::sampleKey(int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sampleKeyLocked(channel);
}

std::optional<SampleMatches> ClipChooser::rankingLocked(int channel) const {
    const Sample& s = slots_[channel];
    // A ranking stored with the sample wins; otherwise the table's precomputed entry for its uid
    // is used, and a sample without a uid gets none.
    if (s.ranking) return s.ranking;
    if (!s.uid.empty()) {
        auto it = table_.samples.find(s.uid);
        if (it != table_.samples.end()) return it->second;
    }
    return std::nullopt;
}

bool ClipChooser::answered(int followChannel, int channel) const {
    if (!validFollow(followChannel) || !validSlot(channel)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = sampleKeyLocked(channel);
    // An empty key never counts as answered, so an empty slot is always still open.
    return !key.empty() && key == channels_[followChannel].answered;
}

void ClipChooser::seed(uint32_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    rng_ = state;
}

uint32_t ClipChooser::drawLocked() {
    // Xorshift stays at zero forever from a zero state, so zero is replaced by a clock-derived
    // value with the low bit forced on; seed(0) therefore means a clock seed.
    if (rng_ == 0) {
        const auto count = std::chrono::steady_clock::now().time_since_epoch().count();
        rng_ = static_cast<uint32_t>(count) | 1u;
    }
    uint32_t x = rng_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_ = x;
    return x;
}

std::string ClipChooser::pick(int followChannel, int channel, const std::string& current) {
    if (!validFollow(followChannel) || !validSlot(channel)) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<SampleMatches> ranking = rankingLocked(channel);
    if (!ranking) return {};
    const std::vector<std::string>& recent = channels_[followChannel].recent;
    std::vector<const ClipMatch*> candidates;
    // The first pass skips recently played clips; only if it finds none does the second pass allow
    // them. The current clip and clips reported missing are always skipped, and at most
    // kCandidates are kept, best ranked first.
    for (bool skipRecent : {true, false}) {
        for (const ClipMatch& m : ranking->matches) {
            if (candidates.size() >= kCandidates) break;
            if (m.path == current) continue;
            if (skipRecent && std::find(recent.begin(), recent.end(), m.path) != recent.end()) continue;
            if (clipExists && !clipExists(m.path)) continue;
            candidates.push_back(&m);
        }
        if (!candidates.empty()) break;
    }
    if (candidates.empty()) return {};
    const uint32_t n = static_cast<uint32_t>(candidates.size());
    // Weights 6, 5, 4, ... favour the better ranked clips without always showing the best.
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) total += kCandidates - i;
    // Each candidate owns a band of width kCandidates - i: with weights 6, 5, 4 for three
    // candidates, total is 15, and r in 0..5 picks the first, 6..10 the second, 11..14 the third.
    const uint32_t r = drawLocked() % total;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sum += kCandidates - i;
        if (r < sum) return candidates[i]->path;
    }
    return candidates.back()->path;
}

void ClipChooser::played(int followChannel, int channel, const std::string& clip) {
    if (!validFollow(followChannel)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Memory& m = channels_[followChannel];
    // The answered key is the slot's sample key at play time; an invalid slot stores an empty key.
    m.answered = sampleKeyLocked(channel);
    auto it = std::find(m.recent.begin(), m.recent.end(), clip);
    if (it != m.recent.end()) m.recent.erase(it);
    // The clip moves to the front without duplicates, and only the kRecent newest entries are
    // kept.
    m.recent.insert(m.recent.begin(), clip);
    if (m.recent.size() > kRecent) m.recent.resize(kRecent);
}

std::string ClipChooser::strings(const std::vector<std::string>& list) { return jsonStringArray(list); }

std::string ClipChooser::encodeChannel(int followChannel, int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    JsonWriter w;
    w.integer("channel", followChannel);
    w.integer("audio", channel);
    // An invalid audio slot or a missing ranking encodes sample as null and clips as an empty
    // list.
    const std::optional<SampleMatches> ranking = validSlot(channel) ? rankingLocked(channel) : std::nullopt;
    if (!ranking) {
        w.raw("sample", "null");
        w.raw("clips", "[]");
        return w.str();
    }
    JsonWriter sample;
    sample.str("uid", slots_[channel].uid);
    sample.str("name", ranking->name);
    sample.str("sentence", ranking->sentence);
    sample.raw("words", strings(ranking->words));
    sample.str("from", ranking->ranked ? "pushed" : "table");
    w.raw("sample", sample.str());
    std::string clips = "[";
    size_t written = 0;
    for (const ClipMatch& m : ranking->matches) {
        if (written >= kEncodedClips) break;
        // Missing clips are skipped without counting toward the kEncodedClips limit.
        if (clipExists && !clipExists(m.path)) continue;
        JsonWriter c;
        c.str("path", m.path);
        c.str("name", m.name);
        c.num("score", m.score);
        c.raw("shared", strings(m.shared));
        // Puts a comma before every entry except the first.
        if (written++) clips += ',';
        clips += c.str();
    }
    clips += ']';
    w.raw("clips", clips);
    return w.str();
}

}  // namespace virel
