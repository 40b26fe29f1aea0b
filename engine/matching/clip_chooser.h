#pragma once
// ClipChooser: per instrument channel, the ranking of the library's clips for the sample loaded
// there, and per rack follow channel, what it last answered and showed; picks one of the best
// clips by a weighted draw that passes over the clip on screen and the recent ones.
//
// Threads: refresh and sampleLoaded run on the audio link thread, pick/played/answered on that
// thread and the control thread, encodeChannel on the control and frame threads. Every member
// below the lock is guarded by mutex_. The lock is never held around a clip load or a file
// read of a clip, and callers must not take the rack lock while holding it (rack lock first).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matching/clip_match_table.h"

namespace virel {

class ClipChooser {
public:
    static constexpr int kSlots = 32;          // instrument channels
    static constexpr int kFollowChannels = 8;  // rack follow channels (the rack uses 0 and 1)
    static constexpr size_t kRecent = 4;
    static constexpr size_t kCandidates = 6;
    static constexpr size_t kEncodedClips = 6;
    // A clip-matches file larger than this is not read (it is refused like an unreadable one).
    static constexpr size_t kMaxFileBytes = 64u << 20;

    struct Sample {
        std::string path;
        std::string uid;
        std::optional<SampleMatches> ranking;
    };
    struct Memory {
        std::string answered;
        std::vector<std::string> recent;  // most recent first
    };

    // fixed after start-up
    std::function<bool(const std::string& clip)> clipExists;  // empty: every clip can play
    std::string file;

    explicit ClipChooser(std::string path = {}, std::function<bool(const std::string&)> exists = {});

    // Loads the file when its write time changed; a file that stops existing empties the table.
    void refresh();
    size_t rankable() const;
    // Rankings the file carries ready-made, one per sample key.
    size_t precomputed() const;
    void sampleLoaded(int channel, const std::string& path, const std::string& uid, const std::string& meaning);
    std::string sampleKey(int channel) const;
    bool answered(int followChannel, int channel) const;
    std::string pick(int followChannel, int channel, const std::string& current);
    void played(int followChannel, int channel, const std::string& clip);
    std::string encodeChannel(int followChannel, int channel) const;
    static std::string strings(const std::vector<std::string>& list);

    // Seeds the draw (0 lets the first draw seed it from the clock); for repeatable tests.
    void seed(uint32_t state);

private:
    std::string sampleKeyLocked(int channel) const;
    std::optional<SampleMatches> rankingLocked(int channel) const;
    uint32_t drawLocked();

    // guarded by mutex_
    mutable std::mutex mutex_;
    ClipMatchTable table_;
    bool loaded_ = false;
    std::filesystem::file_time_type stamp_{};
    std::array<Sample, kSlots> slots_;
    std::array<Memory, kFollowChannels> channels_;
    uint32_t rng_ = 0;
};

}  // namespace virel
