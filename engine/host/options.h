#pragma once
// Options: the command line turned into one record. Defaults are the member initialisers.
#include <cstdint>
#include <optional>
#include <string>

#include "audiolink/audio_link.h"
#include "params/uniforms.h"
#include "sources/fit_mode.h"

namespace virel {

constexpr uint32_t kDefaultPort = 9997;
constexpr uint32_t kDefaultWidth = 1280;
constexpr uint32_t kDefaultHeight = 720;

inline Feedback defaultCommandLineFeedback() {
    Feedback f;
    f.uAmount = 0.94f;
    f.uRotate = 0.35f;
    f.uZoom = 1.006f;
    f.uOffsetX = 0;
    f.uOffsetY = 0;
    f.uAnchorX = 0.5f;
    f.uAnchorY = 0.5f;
    f.uHueShift = 0.6f;
    f.uDesaturate = 0.02f;
    f.uDecay = 0.015f;
    f.uAspect = 1.7777778f;  // replaced by the render aspect at start-up
    f.uBoundMode = 0;
    f.uLap = 0;
    f.uBlend = 0;
    f.uTone = 0;
    return f;
}

struct Options {
    uint32_t port = kDefaultPort;
    std::string bindAddress = "127.0.0.1";  // dotted IPv4 the control server listens on
    uint32_t width = kDefaultWidth;
    uint32_t height = kDefaultHeight;
    bool headless = false;
    uint64_t frames = 0;  // 0 = no limit
    std::optional<std::string> dumpPath;
    Colour colour;
    Feedback feedback = defaultCommandLineFeedback();
    bool feedbackOn = false;
    bool feedback8bit = false;
    std::optional<std::string> clipPath;
    FitMode fit = FitMode::Fit;
    bool loop = true;
    float rate = 1.0f;
    AudioLink::Config audio;
    bool audioOn = false;
    // The machine's own sound: a sound-server node name, "monitor" (what the default output
    // plays), "default" (the default source) or "none"; a file replaces it when given.
    std::string audioInput = "monitor";
    std::optional<std::string> audioInputFile;
    std::string presetsDir;  // empty = the default
    std::optional<std::string> presetId;
    std::string mediaRoot;    // empty = the default
    std::string clipMatches;  // empty = the default
    std::string onkaFxFile;   // empty = the default
    bool midiList = false;
    std::optional<std::string> midiFilter;
    bool noMidi = false;
    bool child = false;
    bool outputOn = true;
};

}  // namespace virel
