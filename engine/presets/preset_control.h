#pragma once
// What the control protocol holds of the preset stores: their interfaces, the recall mask and
// the report of a recall. Plain declarations, so the protocol needs no preset code to link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace virel {

struct PresetRecallMask {
    bool chain = true;
    bool params = true;
    bool mix = true;
    bool sources = true;
    bool matrix = false;
    bool midi = false;
};

struct PresetApplyReport {
    static constexpr size_t kMaxWarnings = 64;
    int32_t unknownKeys = 0;
    int32_t unknownEffects = 0;
    int32_t rejectedCells = 0;
    int32_t sourceFailures = 0;
    std::vector<std::string> warnings;

    bool clean() const { return unknownKeys == 0 && unknownEffects == 0 && rejectedCells == 0 && sourceFailures == 0; }
    void warn(std::string line) {
        if (warnings.size() < kMaxWarnings) warnings.push_back(std::move(line));
    }
    // Sums the counters and keeps the first 64 warnings of both, so several recalls in one
    // frame report every problem they met.
    void merge(const PresetApplyReport& other) {
        unknownKeys += other.unknownKeys;
        unknownEffects += other.unknownEffects;
        rejectedCells += other.rejectedCells;
        sourceFailures += other.sourceFailures;
        for (const std::string& w : other.warnings) warn(w);
    }
};

class PresetControl {
public:
    virtual ~PresetControl() = default;
    // The list as {"id","name"} objects, refreshed from the folder when it changed. Reads files:
    // never under the rack lock, never on the frame thread.
    virtual std::string listJson() = 0;
    // The last list, without touching the disk: for snapshots built under the rack lock or on
    // the frame thread.
    virtual std::string cachedListJson() = 0;
    virtual bool save(const std::string& name, std::string& idOut, std::string& error) = 0;
    virtual bool load(const std::string& id, const PresetRecallMask& mask, std::string& error) = 0;
    virtual bool remove(const std::string& id, std::string& error) = 0;
    virtual std::string current() const = 0;
};

class ChainControl {
public:
    virtual ~ChainControl() = default;
    virtual std::string listJson() = 0;
    virtual std::string cachedListJson() = 0;
    virtual bool save(const std::string& name, int chain, std::string& idOut, std::string& error) = 0;
    virtual bool load(const std::string& id, int chain, std::string& error) = 0;
    virtual bool remove(const std::string& id, std::string& error) = 0;
    virtual std::string current(int chain) const = 0;
};

}  // namespace virel
