#pragma once
// OnkaFx: brings effects into a rack chain while one of the instrument's own effect modules
// sounds on the instrument channel that chain follows, routes instrument values onto engine
// parameters through modulation cells, and takes it all away again after a release time.
//
// Threads: tick runs on the frame thread and only try-locks mutex_ (a busy mapping skips one
// frame rather than waiting). The setters, encode and setFile run on the control thread or at
// start-up and lock it. The graph and grid handed to tick are the caller's; the caller holds
// whatever lock guards them. The file is written by the setters on their own thread, and by a
// worker thread for the depths written back when a link is released on the frame thread.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audiolink/audio_follower.h"
#include "params/param_state.h"
#include "protocol/context.h"
#include "rack/graph.h"

namespace virel {

class ModBus;

constexpr int kOnkaFxLinks = 9;
// The instrument's effect modules, in the mapping's fixed order.
extern const char* const kOnkaFxIds[kOnkaFxLinks];

struct OnkaFxRow {
    std::string onka;  // instrument key, e.g. "flanger.rateHz"
    std::string key;   // engine parameter key, e.g. "colour.hue"
    float depth = 0.5f;
    uint8_t curve = 0;  // "lin", "exp", "steps", "inv"
    float follow = 0.0f;  // not 0: the parameter tracks the instrument value times this
};

struct OnkaFxSet {
    std::string key;
    float value = 0.0f;  // in the parameter's own units
};

struct OnkaFxLink {
    std::string id;
    bool on = true;
    std::vector<OnkaFxRow> rows;
    std::vector<OnkaFxSet> sets;
    std::vector<std::string> layers;  // effect names
    float onBelowHz = 0.0f;
    float onAboveHz = 0.0f;
};

// The EffectId (1..13) named by the text before the first '.', 0 when none.
int onkaFxEffectOf(std::string_view text);
// "lin" 0, "exp" 1, "steps" 2, "inv" 3, anything else 0.
uint8_t onkaFxCurveByName(std::string_view name);

class OnkaFx final : public OnkaFxControl {
public:
    using Grid = ParamState[kChainCount][kSlotsPerChain];

    OnkaFx();
    ~OnkaFx() override;  // joins the save worker
    OnkaFx(const OnkaFx&) = delete;
    OnkaFx& operator=(const OnkaFx&) = delete;

    // Start-up: remembers the path and reads the file when it can; otherwise the links stay.
    void setFile(const std::string& path);
    static bool parse(const std::string& text, std::vector<OnkaFxLink>& links);
    static std::vector<OnkaFxLink> inOrder(const std::vector<OnkaFxLink>& links);
    static void addLayer(OnkaFxLink& link, std::string_view key);
    static std::vector<OnkaFxLink> emptyLinks();

    // Frame thread: one frame of the mapping. True when a link was loaded or unloaded.
    bool tick(Graph& graph, ModBus& bus, Grid& userGrid, double dt);

    std::string encode() override;

    // Each saves the file on success (a failed save is reported on standard error).
    bool setOn(std::string_view id, bool on) override;
    bool setStart(std::string_view id, std::string_view key, double value) override;
    bool clearStart(std::string_view id, std::string_view key) override;
    bool setLayer(std::string_view id, std::string_view effect, bool on) override;
    bool setGate(std::string_view id, double below, double above) override;
    bool setRow(std::string_view id, int index, const OnkaFxRow& row);
    bool setRow(std::string_view id, int index, std::string_view onka, std::string_view key, double depth,
                std::string_view curve, double follow) override;
    bool clearRow(std::string_view id, int index) override;

    // Copies for tests and the snapshot; take the mutex.
    std::vector<OnkaFxLink> links();
    bool loaded(int followSlot, int link);
    // Blocks until the worker has written everything handed to it (tests, shut-down).
    void flushSaves();

private:
    struct CellRecord {
        int cell = -1;
        int row = -1;        // -1 for a set
        float valueAtLoad = 0.0f;
        uint16_t cellKey = 0xFFFF;
        uint16_t param = 0;
        uint16_t sourceKey = 0xFFFF;
        float follow = 0.0f;
    };
    struct Runtime {
        bool loaded = false;
        double releaseLeft = -1.0;
        bool owned[kSlotsPerChain] = {};
        std::vector<CellRecord> cells;
        std::vector<std::string> noSlot;
    };

    std::string encodeLocked(bool withState) const;
    bool saveLocked();
    OnkaFxLink* findLocked(std::string_view id);

    void load(Graph& graph, ModBus& bus, Grid& grid, int f, int i);
    void unload(Graph& graph, ModBus& bus, int f, int i, bool writeBack);
    int place(Graph& graph, ModBus& bus, Grid& grid, int f, int i, int effect);
    void exchange(Graph& graph, ModBus& bus, Grid& grid, int f, int a, int b);
    void settle(Graph& graph, ModBus& bus, int f);
    void follow(ModBus& bus, Grid& grid, int f);
    bool stillCreated(const ModBus& bus, const CellRecord& rec, int f) const;
    bool sounding(const ModBus& bus, int link, int ch);
    double releaseSec(const ModBus& bus, int link, int ch);
    void thresholds(ModBus& bus);
    void queueSaveLocked();

    void saveWorker();

    // guarded by mutex_
    std::mutex mutex_;
    std::vector<OnkaFxLink> links_;
    std::string path_;
    bool reloadAll_ = false;
    Runtime runtime_[kChannels][kOnkaFxLinks];

    // frame thread only: instrument keys found once by name, then read by index
    std::string presenceNames_[kOnkaFxLinks];
    std::vector<CachedOnkaKey> presenceKeys_;
    CachedOnkaKey delayTailKey_{"delay.tail"};
    CachedOnkaKey lowpassKey_{"filter.lowpassHz"};
    CachedOnkaKey highpassKey_{"filter.highpassHz"};

    // guarded by saveMutex_ (taken after mutex_ when both are held): the newest text the frame
    // thread asked to be written; the worker writes it and never touches the frame thread.
    std::mutex saveMutex_;
    std::condition_variable saveCv_;
    std::string savePath_;
    std::string saveText_;
    bool savePending_ = false;
    bool saving_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace virel
