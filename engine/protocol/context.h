#pragma once
// ProtocolCtx: everything the control handler and the message builders reach the engine through.
// Built once by the start-up code and handed to every call. A member that is absent (null
// pointer, empty function) means the engine lacks that capability: the commands that need it
// answer the error naming it and the snapshot's capabilities object reports it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "params/param_state.h"
#include "rack/graph.h"
#include "sources/media_library.h"
#include "sources/source.h"

namespace virel {

class JsonObject;

// Subsystems that the protocol names but that this build does not contain yet. Their members
// below can only ever be null until those subsystems provide the types; the commands that need
// them answer their capability error.
class ModBus;
class PresetControl;
class LutLibrary;
class ClipChooser;
class AudioIn;
class ChainControl;
class MidiBindings;

// Rendering on/off. Called on the server thread.
class RunControl {
public:
    virtual ~RunControl() = default;
    virtual void setRunning(bool on) = 0;
    virtual bool running() const = 0;
};

// The engine's own output window. setOn only requests: the window opens or closes on the frame
// thread, which announces "output" itself.
class OutputControl {
public:
    virtual ~OutputControl() = default;
    virtual void setOn(bool on) = 0;
    virtual bool on() const = 0;
};

// Mirror streams, index 0 the output, 1 channel A, 2 channel B. watch() adds or removes the
// client whose command is being handled: the implementation knows which one that is because
// the server thread runs one command at a time.
class MirrorControl {
public:
    virtual ~MirrorControl() = default;
    virtual void watch(int index, bool on) = 0;
    virtual void setFps(int index, double fps) = 0;
    virtual void setWidth(int index, int width) = 0;
    virtual int viewers(int index) const = 0;
    virtual double fps(int index) const = 0;
    virtual int width(int index) const = 0;
    virtual int height(int index) const = 0;
    virtual std::string format(int index) const = 0;
    virtual uint64_t dropped(int index) const = 0;
};

// The instrument effect mapping as the control commands edit it. Every call takes the
// mapping's own lock and may write its file, so the handler calls these without the rack lock.
// A false result changes nothing.
class OnkaFxControl {
public:
    virtual ~OnkaFxControl() = default;
    virtual bool setOn(std::string_view id, bool on) = 0;
    virtual bool setStart(std::string_view id, std::string_view key, double value) = 0;
    virtual bool clearStart(std::string_view id, std::string_view key) = 0;
    virtual bool setLayer(std::string_view id, std::string_view effect, bool on) = 0;
    virtual bool setGate(std::string_view id, double below, double above) = 0;
    // curve is a name ("lin", "exp", "steps", "inv"; anything else reads as "lin").
    virtual bool setRow(std::string_view id, int index, std::string_view onka, std::string_view key, double depth,
                        std::string_view curve, double follow) = 0;
    virtual bool clearRow(std::string_view id, int index) = 0;
    // The "onkaFx" event: the mapping with what is loaded where.
    virtual std::string encode() = 0;
};

using SendFn = std::function<void(const std::string&)>;

struct ProtocolCtx {
    // The rack lock. Whoever reads or writes the command-written rack state (the Graph's slots,
    // bypass and enable flags, mixer and follow records, and the base grid behind paramGrid)
    // from another thread than the frame thread holds it:
    //  - handleControl holds it while it applies one command and while it builds an answer
    //    from that state (the snapshot included), never while a message is delivered;
    //  - the frame thread holds it only while it copies those fields and the base grid it
    //    renders from at the start of a frame, never while it encodes GPU work or waits;
    //  - the frame thread's own writers (recalls, the instrument mapping, the follower) write
    //    under it as well, and whoever builds a snapshot outside handleControl takes it.
    // So a frame sees a command either whole or not at all. Null only in single-threaded use.
    std::mutex* rackMutex = nullptr;

    ParamState (*paramGrid)[kSlotsPerChain] = nullptr;  // base grid [3][8]
    ModBus* bus = nullptr;
    const std::atomic<uint64_t>* clockNs = nullptr;  // frame time in host nanoseconds
    Graph* graph = nullptr;                          // required: the rack itself
    // What each channel shows. Written by whichever thread opens or leaves a live source (the
    // server thread, or the frame thread recalling a scene) under sourcesMutex when it is set;
    // read through channelSource(), also from the frame and audio link threads. The objects
    // themselves live as long as the context.
    SourceControl* sources[kChannels] = {nullptr, nullptr};
    // A leaf lock around sources[] only: held for the pointer, never across a call into a source.
    std::mutex* sourcesMutex = nullptr;
    std::function<bool(int channel, const LiveRequest&, std::string& error)> openFeed;
    std::function<bool(int channel, const LiveRequest&, std::string& error)> openCamera;
    std::function<void(int channel)> backToClip;
    std::function<SourceControl*(int channel)> pendingSource;
    SourceControl* clipSources[kChannels] = {nullptr, nullptr};

    // To the client whose command is being handled / to every client. Both only queue text;
    // when reply is absent, errors and replies are dropped.
    SendFn reply;
    SendFn broadcast;

    MirrorControl* mirrors = nullptr;
    PresetControl* presets = nullptr;
    LutLibrary* luts = nullptr;
    RunControl* run = nullptr;
    OutputControl* output = nullptr;
    // False when there is no window to show (no display): show requests are accepted and
    // ignored, and the "outputWindow" capability is false.
    bool outputWindow = true;
    MediaControl* media = nullptr;
    // Root-relative clip names in and out: "load" joins them to the root, the source fields
    // report a path under the root relative to it.
    MediaRoot mediaRoot;
    ClipChooser* chooser = nullptr;
    OnkaFxControl* onkaFx = nullptr;
    std::function<std::string(const std::string* endpoint, const float* trimMs, std::string& error)> audioLink;
    std::function<void(std::vector<std::string>)> rooms;
    std::function<std::string(int lane, bool learn, bool clear)> onkaLane;
    std::function<std::string()> onkaParams;
    AudioIn* audioIn = nullptr;
    ChainControl* chains = nullptr;
    MidiBindings* midi = nullptr;

    std::string hostName;
    std::optional<std::string> build;
    std::optional<std::string> release;

    // Telemetry sources, written by the frame thread.
    const std::atomic<double>* fps = nullptr;
    const std::atomic<double>* gpuMs = nullptr;
    const std::atomic<uint64_t>* dropped = nullptr;
    const std::atomic<double>* uploadMs = nullptr;
    const std::atomic<double>* feedLag = nullptr;

    // True when the message has an "at" member that is an object holding both "channel" and
    // "slot" (of any kind). Each output is that member's number truncated toward zero, or -1
    // when it is not a number; range checks are the caller's (compare as unsigned).
    static bool readAddress(const JsonObject& msg, int& channel, int& slot);
    // The same with only "channel" required.
    static bool readChannelAddress(const JsonObject& msg, int& channel);
};

// A number truncated toward zero into int, saturating outside int's range (so 1e300 or an
// infinity still fails every range check instead of converting with undefined behaviour);
// NaN gives -1.
int truncToInt(double v);

// The rack lock when the context has one (an empty lock in single-threaded use).
std::unique_lock<std::mutex> lockRack(const ProtocolCtx& ctx);

// sources[channel] read under sourcesMutex; null for a channel other than 0 or 1.
SourceControl* channelSource(const ProtocolCtx& ctx, int channel);

}  // namespace virel
