#pragma once
// The scene preset store and the chain preset store: files in one folder each, listed, saved
// from the live state, recalled on the next frame, deleted.
//
// Threads: listJson, save, load, remove and current run on the control thread (load also once
// at start-up); applyPending runs on the frame thread at the start of a frame. mutex_ guards
// the current names and the pending recalls; the pending flag is stored with release once the
// pending recall is complete and loaded with acquire by the frame thread. File reads and parses
// happen in load and in the listing, never in applyPending.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "presets/chain_format.h"
#include "presets/preset_apply.h"
#include "presets/preset_format.h"

namespace virel {

enum class PresetApplyWhen { nextFrame = 0, immediately = 1 };

// 1 to 128 of a-z, 0-9 and '-', neither first nor last '-'.
bool presetIdValid(const std::string& id);
// Letters and digits kept (upper case lowered), every other run one '-' between kept ones.
std::string presetIdFromName(const std::string& name);
// Sorted valid ids of the "<id>.json" files in dir; empty when dir cannot be read.
std::vector<std::string> presetIdsIn(const std::string& dir);

// The listing of a folder of preset files as [{"id":...,"name":...},...], kept between calls and
// refreshed only for files that changed (the folder is watched), so a snapshot does not re-read
// and re-parse the whole library. A file that does not parse is listed under its id.
class PresetListing {
public:
    using NameFn = std::string (*)(const std::string& text);  // the name in a file, "" if none
    PresetListing(std::string dir, NameFn nameOf);
    ~PresetListing();
    PresetListing(const PresetListing&) = delete;
    PresetListing& operator=(const PresetListing&) = delete;

    // Refreshes when the folder changed (or always, when it cannot be watched). Reads files.
    std::string json();
    // After a save or delete through the store: the next json() rescans.
    void invalidate();
    // The last listing as it is.
    std::string cached();

private:
    struct Entry {
        int64_t mtimeNs = 0;
        int64_t size = 0;
        uint64_t inode = 0;
        std::string name;
    };
    void rescan();
    void watch();

    const std::string dir_;
    const NameFn nameOf_;

    // guarded by mutex_
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::string json_ = "[]";
    bool stale_ = true;
    int inotify_ = -1;
    int watch_ = -1;
};

class PresetStore final : public PresetControl {
public:
    PresetStore(std::string dir, PresetApplyWhen when);

    // Start-up, before any other call: what recall and capture reach.
    void bindEngine(const PresetEngine& engine) { engine_ = engine; }
    PresetListing& listing() { return listing_; }

    std::string listJson() override { return listing_.json(); }
    std::string cachedListJson() override { return listing_.cached(); }
    bool save(const std::string& name, std::string& idOut, std::string& error) override;
    bool load(const std::string& id, const PresetRecallMask& mask, std::string& error) override;
    bool remove(const std::string& id, std::string& error) override;
    std::string current() const override;

    // Frame thread: applies the pending recall, if any. report and name may be null.
    bool applyPending(PresetApplyReport* report, std::string* name);
    std::string pathFor(const std::string& id) const { return dir_ + "/" + id + ".json"; }
    bool ensureDir() const;
    const std::string& dir() const { return dir_; }

private:
    const std::string dir_;
    const PresetApplyWhen when_;
    PresetEngine engine_;  // fixed after start-up
    PresetListing listing_;

    // guarded by mutex_
    mutable std::mutex mutex_;
    std::string current_;
    Preset pending_;
    PresetRecallMask pendingMask_;
    PresetApplyReport pendingSources_;  // the source step, already applied by load
    PresetApplyReport lastReport_;

    std::atomic<bool> pendingFlag_{false};
};

class ChainStore final : public ChainControl {
public:
    ChainStore(std::string dir, PresetApplyWhen when);

    void bindEngine(const PresetEngine& engine) { engine_ = engine; }
    PresetListing& listing() { return listing_; }

    std::string listJson() override { return listing_.json(); }
    std::string cachedListJson() override { return listing_.cached(); }
    bool save(const std::string& name, int chain, std::string& idOut, std::string& error) override;
    bool load(const std::string& id, int chain, std::string& error) override;
    bool remove(const std::string& id, std::string& error) override;
    std::string current(int chain) const override;

    // Frame thread: applies every chain's pending recall (chains 0, 1, 2) and merges their
    // reports into report, so no dropped effect or route goes unreported.
    bool applyPending(PresetApplyReport* report);
    std::string pathFor(const std::string& id) const { return dir_ + "/" + id + ".json"; }
    const std::string& dir() const { return dir_; }

private:
    const std::string dir_;
    const PresetApplyWhen when_;
    PresetEngine engine_;
    PresetListing listing_;

    // guarded by mutex_
    mutable std::mutex mutex_;
    std::string current_[3];
    ChainPreset pending_[3];
    bool pendingFor_[3] = {};
    PresetApplyReport lastReport_;

    std::atomic<bool> anyPending_{false};
};

}  // namespace virel
