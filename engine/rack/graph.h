#pragma once
// Graph: the plain data record of the rack (two channel chains, the mixer, the master chain).
// Writers on other threads follow the rack lock rule of the control protocol; the fields the
// frame loop owns (lapHold, echoState, dropHistory, parity, frameCount, chainOut, LUT frames)
// are never written by commands.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "rack/frame.h"

namespace virel {

constexpr int kChannels = 2;
constexpr int kChainCount = 3;
constexpr int kMasterChain = 2;
constexpr int kSlotsPerChain = 8;

enum class EffectId : uint8_t {
    Off = 0,
    Feedback = 1,
    Colour = 2,
    Transform = 3,
    Mirror = 4,
    RGBShift = 5,
    Threshold = 6,
    Text = 7,
    Displace = 8,
    Lut = 9,
    Scope = 10,
    Shake = 11,
    Gradient = 12,
    Echo = 13,
};
constexpr int kEffectCount = 14;  // including Off

// Name table indexed by id: "off", "feedback", ... "echo"; "?" above 13.
const char* effectName(unsigned id);
// Exact, case-sensitive lookup over the 14 names ("off" included); false leaves out unchanged.
bool effectFromName(const std::string& name, EffectId& out);

enum class BlendMode : uint8_t {
    Mix = 0,
    Add = 1,
    Screen = 2,
    Multiply = 3,
    Difference = 4,
    Lighten = 5,
    Darken = 6,
};
constexpr int kBlendModeCount = 7;

// "mix" ... "darken"; "?" above 6.
const char* blendModeName(unsigned mode);
// Accepts exactly the seven names, case-sensitive; false leaves out unchanged.
bool blendModeFromName(const std::string& name, BlendMode& out);

// Order of the mixer's stage passes; stage 2 is the crossfade kernel.
constexpr std::array<uint8_t, 3> kMixerOrder = {0, 1, 2};

// The requested LUT name of every slot. Written by the control thread, read by the frame loop.
class LutNames {
public:
    // Ignores a chain above 2 or a slot outside 0..7.
    void set(int chain, int slot, const std::string& name);
    // Empty text for an address outside the rack.
    std::string get(int chain, int slot) const;
    // All 24 names under one lock. Assigns into the caller's strings, so a caller that keeps
    // them from frame to frame allocates nothing while the names stay short or unchanged.
    void copyAll(std::string (&out)[kChainCount][kSlotsPerChain]) const;

private:
    // guarded by mutex_
    mutable std::mutex mutex_;
    std::string names_[kChainCount][kSlotsPerChain];
};

class TexturePool;
struct Pass;
struct ScopeBlock;
using DrawFn = void (*)(const Pass& pass, void* user);

struct Graph {
    struct Slot {
        EffectId effect = EffectId::Off;
        uint8_t bypass = 0;
    };
    struct Chain {
        Slot slot[kSlotsPerChain];
        Frame input;          // chains 0 and 1: ingest target or test pattern; ignored for 2
        bool enabled = true;  // a disabled chain passes its input through untouched
    };
    struct Follow {
        int32_t audio = 0;  // instrument lane followed; negative = none
        bool level = false;
        float amount = 1.0f;
        bool position = true;
        bool clips = true;
        double anchor = -1.0;
        bool stutter = true;
        float stutterDark = 0.5f;
        float stutterCapHz = 3.0f;
    };
    struct EchoState {
        int32_t write = -1;
        int32_t read = -1;
        uint8_t live = 1;
        uint8_t ping = 0;
    };

    Graph();

    // Plans and draws one frame through draw(pass, user); returns the output frame, already
    // released to the pool and valid until the next frame is planned. Frame thread only.
    Frame render(TexturePool& pool, DrawFn draw, void* user);

    Chain chain[kChainCount];
    float crossfade = 0.5f;
    float levelA = 1.0f;
    float levelB = 1.0f;
    Follow follow[kChannels];
    float followGain[kChannels] = {1.0f, 1.0f};
    float curve = 1.0f;
    BlendMode blend = BlendMode::Mix;
    Frame atlas;
    Frame lutFrame[kChainCount][kSlotsPerChain];
    int32_t lutSize[kChainCount][kSlotsPerChain] = {};
    LutNames* lutNames = nullptr;
    TexFormat historyFormat = TexFormat::RGBA16F;
    void (*channelOut)(int chain, Frame out, void* user) = nullptr;
    // Asked, with the draw's user data, for each effect pass that would draw into a scratch
    // target: true when the effect at its current settings writes its input unchanged, so the
    // pass is handed on elided. Null: every such pass is drawn.
    bool (*passIsCopy)(const Pass& pass, void* user) = nullptr;

    // frame loop only
    bool lapHold[kChainCount][kSlotsPerChain] = {};
    EchoState echoState[kChainCount][kSlotsPerChain];
    bool dropHistory[kChainCount][kSlotsPerChain] = {};
    bool crossHistory[kChainCount][kSlotsPerChain] = {};  // an echo's set B targets may exist
    // The scope feed's published block while a scope or shake slot is in the rack, else null.
    const ScopeBlock* scope = nullptr;
    uint64_t frameCount = 0;
    uint64_t parity[kChainCount][kSlotsPerChain] = {};
    Frame chainOut[kChannels];
};

}  // namespace virel
