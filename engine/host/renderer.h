#pragma once
// Renderer: the one object that owns everything long-lived in the engine: the GPU, the texture
// pool, the rack and its two parameter grids, the steppers, and the frame counters and flags.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "audiolink/audio_follower.h"
#include "audiolink/audio_link.h"
#include "host/channel_clip.h"
#include "host/feed_lag.h"
#include "gpu/gpu.h"
#include "host/feed_view.h"
#include "host/lut_sync.h"
#include "mirror/mirror_bank.h"
#include "modulation/mod_bus.h"
#include "params/param_state.h"
#include "rack/frame.h"
#include "rack/graph.h"
#include "rack/lut_library.h"
#include "rack/pass.h"
#include "rack/steppers.h"
#include "scope/sample_decoder.h"
#include "scope/scope_feed.h"
#include "sources/clip_source.h"

namespace virel {

class OnkaFx;

constexpr uint32_t kIngestKeyA = 4096;  // persistent key of channel A's ingest target; B is + 1
constexpr int kScratchTargets = 6;

struct Renderer {
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    // Releases the pool's targets before the GPU that holds them.
    ~Renderer();

    // fixed after start-up
    std::unique_ptr<Gpu> gpu;
    int width = 0;
    int height = 0;
    uint32_t testPattern = 0;  // texture store handle of the start-up test pattern
    uint64_t frameLimit = 0;   // 0 = none
    LutLibrary lutLibrary;     // empty dir: no LUT folder (a headless run has none)
    // The mirror streams of a windowed run; null without them (headless, or init failed).
    // Released on the frame thread before the GPU.
    std::unique_ptr<MirrorBank> mirrors;

    // guarded by rackMutex: the rack as commands leave it. The control handler holds the lock
    // while it applies one command (so no frame sees half of one); the frame thread holds it
    // only while syncRack() copies the command-written fields and the base grid at the start
    // of a frame, never while it encodes GPU work or waits.
    std::mutex rackMutex;
    Graph rackGraph;  // command-written fields: slots, bypass, enabled, mixer, follow records
    ParamState rackBase[kChainCount][kSlotsPerChain];  // what commands, presets and MIDI write
    // Has its own lock, taken after the rack lock. rackGraph.lutNames points here once start-up
    // has given the engine a LUT folder.
    LutNames lutNames;

    // frame thread only
    TexturePool pool;
    Graph graph;  // what the planner renders; its command-written fields come from rackGraph
    ParamState base[kChainCount][kSlotsPerChain];  // this frame's copy of rackBase
    ParamState live[kChainCount][kSlotsPerChain];  // base plus modulation, read by the kernels
    FeedbackStepper feedbackStepper;
    EchoStepper echoStepper;
    // The modulation tick's previous time (ns); 0 makes the next tick step 1/60 s. Cleared on
    // resume and when the output window is shown or hidden, so a pause never reads as one
    // huge step (16 clock beats, a jump in every LFO).
    uint64_t lastTickNs = 0;
    // Follows the instrument's level, loop and stutter on channels A and B.
    AudioFollower follower;
    // The rack channels' sources as the follower drives them; null entries until start-up has
    // made the channels' clips (channelClips once it has, a test's own fakes otherwise).
    FollowedClip* followedClips[kChannels] = {nullptr, nullptr};
    ChannelClip channelClips[kChannels];
    // The instrument effect mapping, when start-up made one; owned by the caller that set it,
    // which outlives the frame loop. Ticked on the command-written rack under rackMutex.
    OnkaFx* onkaFx = nullptr;
    // Called on the frame thread (without the rack lock) when the mapping loaded or released
    // effects this frame; empty when nobody listens.
    std::function<void()> onkaFxChanged;
    LutSlots lutSlots;
    std::shared_ptr<CommandBuffer> frameCommands;
    uint64_t passes = 0;      // passes drawn in the current frame
    Pass pendingEchoWrite;    // an echo write pass waiting to be drawn with its output pass
    bool echoWritePending = false;
    double frameTime = 0;     // seconds: when the current frame began

    double fpsWindowStart = 0;      // seconds; 0 = not started
    uint64_t framesAtWindowStart = 0;

    // Channel sources. The clip sources are made at start-up and live as long as the renderer;
    // the active source of a channel is what it shows (its clip source until a live source
    // takes over), the pending one a switch posted by another thread for the next frame.
    std::unique_ptr<ClipSource> clips[kChannels];       // fixed after start-up
    std::atomic<SourceControl*> activeSource[kChannels] = {};
    std::atomic<SourceControl*> pendingSource[kChannels] = {};
    SourceControl* lastIngested[kChannels] = {};        // frame thread only
    FeedLagRing feedLagRings[kChannels];                 // frame thread only

    // The modulation bus: rows and lanes written by the control handler and the audio link,
    // evaluated by the frame thread (its header says how the threads share it).
    ModBus bus;
    // What the scope and shake slots draw: the feed is updated on the frame thread; the audio
    // link thread pushes grains and output frames into it and announces samples to the decoder,
    // whose thread decodes them and whose collect() hands them over on the frame thread. Both
    // are declared before the link, so the link's thread is joined before they go.
    ScopeFeed scopeFeed;
    SampleDecoder sampleDecoder;
    // The link to the sibling instrument, on a thread of its own. start/stop/apply join that
    // thread: never call them under rackMutex. linkBus is its view of the bus, set before the
    // link starts; both are declared after the bus so the link's thread is joined first.
    std::unique_ptr<LinkBus> linkBus;
    AudioLink audioLink;
    // The feed sources of a windowed run (made by makeFeeds); empty without them. Declared after
    // the link, whose host their threads ask for, so they are joined before it goes.
    FeedChannel feeds[kChannels];

    // atomics, any thread
    std::atomic<uint64_t> clockNs{0};  // this frame's time in host nanoseconds, set at its start
    std::atomic<bool> running{true};
    std::atomic<bool> resumeRequested{false};  // set on resume; the frame loop restarts its clocks
    std::atomic<bool> outputRequested{true};  // written by the protocol, the window and start-up
    std::atomic<bool> outputShown{true};      // written when the frame loop has applied a request
    std::atomic<uint64_t> frames{0};          // frames committed
    std::atomic<double> gpuTimeMs{0};
    std::atomic<double> fps{0};  // last measured
    // ms per channel, written each frame by the frame thread; NaN while not measured.
    std::atomic<double> feedLag[kChannels] = {std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::quiet_NaN()};
};

// Frame thread: copies the command-written rack fields and the base grid under the rack lock.
void syncRack(Renderer& r);

// The pool's allocator hooks over the renderer's texture store (user data = the Renderer).
uint32_t poolAlloc(int32_t width, int32_t height, TexFormat format, void* user);
void poolFree(uint32_t handle, void* user);

// Monotonic host clock.
uint64_t hostNowNs();
double hostNowSeconds();

}  // namespace virel
