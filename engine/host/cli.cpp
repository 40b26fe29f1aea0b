// The command line of virel-engine: options, usage text, errors and exit statuses.
#include "host/cli.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace virel {

// Writes the option summary to stdout with printf. The defaults it shows come from kDefaultPort,
// kDefaultWidth and kDefaultHeight, so the text follows those constants. Both --help and every
// badArgument call print it.
void usage() {
    std::printf("virel-engine [--port N] [--width W] [--height H] [--headless] [--version]\n");
    std::printf("  --port N     WS server port for the UI (default %d)\n", static_cast<int>(kDefaultPort));
    std::printf("  --bind ADDR  address the UI server listens on (default 127.0.0.1)\n");
    std::printf("  --width W    render width  (default %d)\n", static_cast<int>(kDefaultWidth));
    std::printf("  --height H   render height (default %d)\n", static_cast<int>(kDefaultHeight));
    std::printf("  --audio URL  connect out to an audio engine: `auto` follows whichever instrument\n");
    std::printf("               is up on this machine (ONKA 9998, then Mivra 9996), else a bare\n");
    std::printf("               port, host:port, or ws://host:port/path\n");
    std::printf("  --headless   set up the GPU, render one frame, report and exit\n");
    std::printf("  --frames N   open the window, render N frames, then exit\n");
    std::printf("  --dump FILE  headless: write the rendered frame as a PPM and exit\n");
    std::printf("\n  Sources — without --clip, channel A shows the test pattern:\n");
    std::printf("  --clip PATH  load a video clip into channel A and play it, looping\n");
    std::printf("  --fit MODE   fit | fill | stretch  (default fit: letterbox, never distorts)\n");
    std::printf("  --no-loop    play the clip once and hold the last frame\n");
    std::printf("  --rate F     playback rate (1 = normal; negative needs a codec that reverses)\n");
    std::printf("\n  Colour effect — until the UI exists, these are how you drive it:\n");
    std::printf("  --bright F   brightness (1 = neutral)\n");
    std::printf("  --contrast F contrast   (1 = neutral)\n");
    std::printf("  --sat F      saturation (1 = neutral, 0 = luma)\n");
    std::printf("  --hue F      hue rotation in degrees\n");
    std::printf("\n  Feedback effect — the ranges are tiny; they compound per FRAME:\n");
    std::printf("  --feedback       put feedback in the chain, as a spiral\n");
    std::printf("  --fb-amount F    0..0.999 how much history survives each lap\n");
    std::printf("  --fb-rotate F    degrees per frame; useful range about +/- 0.5\n");
    std::printf("  --fb-zoom F      1 = neutral; useful range about 0.99 .. 1.01\n");
    std::printf("  --fb-decay F     luminance pull per lap; without it, high amount blows out\n");
    std::printf("  --fb-hue F       degrees of hue shift per lap\n");
    std::printf("  --fb-anchor X Y  centre of rotation and zoom, 0..1\n");
    std::printf("  --fb-bound MODE  wrap | clamp | clear | mirror\n");
    std::printf("  --fb-8bit        diagnostic: RGBA8 history instead of RGBA16F\n");
    std::printf("\n  Presets:\n");
    std::printf("  --presets DIR    preset library directory (default: presets/ beside the binary)\n");
    std::printf("  --media-root DIR where clips live (default: ~/qz-volumes/virel/clips)\n");
    std::printf("  --clip-matches F which clips suit which sample (default: ~/.tessolm/virel/clip-matches.json)\n");
    std::printf("  --onka-fx F      what onka's effects load here (default: ~/.tessolm/virel/onka-fx.json)\n");
    std::printf("  --preset ID      load this preset once the engine is up\n");
    std::printf("\n  MIDI — every input port is opened unless you say otherwise:\n");
    std::printf("  --midi-list      list MIDI input ports and exit\n");
    std::printf("  --midi NAME      open only ports whose name contains NAME (case-insensitive)\n");
    std::printf("  --no-midi        open no MIDI ports — for a node that BRIDGES rather than reads\n");
    std::printf("  --child      started by the Virel app: no Dock icon, and exit when the parent does\n");
    std::printf("  --no-output  start with the output window down; `setOutput` raises it\n");
    std::printf("  --version    print the build stamp and exit\n");
}

namespace {

// Logs the offending word to the error stream, prints the usage text and returns kParseError, so a
// caller can reject a word and leave in one statement, as in return badArgument(v).
int badArgument(const char* word) {
    logLine(LogStream::Err, "virel-engine: bad argument '%s'\n", word);
    usage();
    return kParseError;
}

// String-to-integer conversion as the C library does it (leading number, rest ignored);
// the caller checks the range.
long long toInteger(const char* text) {
    // strtoll sets errno only on failure, so it is cleared first; a stale ERANGE from an earlier
    // call would otherwise turn a good value into 0.
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    // Out-of-range text becomes 0, and so does text with no leading digits, so the callers' n <= 0
    // checks reject both. For example, "99999999999999999999" and "abc" give 0, while "12px" gives
    // 12.
    return errno == ERANGE ? 0 : v;
}

// Text with no number gives 0.0f, and a value beyond float range gives an infinity; --audio-trim
// is the one caller that tests the result for this.
float toFloat(const char* text) { return std::strtof(text, nullptr); }

}  // namespace

// Walks argv from index 1, which skips the program name. An option that takes a value advances i
// past it, so the loop's ++i lands on the next option word. Fields of o that no option names keep
// what they held on entry.
int parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasNext = i + 1 < argc;
        // Matches the whole word exactly and case-sensitively, so --Port or --port=80 count as
        // unknown words.
        auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };

        // --version and --help return at once, so words after them are never read, even bad ones;
        // words before them have already been applied or have already failed.
        if (is("--version")) {
            std::printf("virel-engine %s\n", buildStamp());
            return kParseExit;
        }
        if (is("--help") || is("-h")) {
            usage();
            return kParseExit;
        }
        if (is("--headless")) {
            o.headless = true;
        } else if (is("--feedback")) {
            o.feedbackOn = true;
        } else if (is("--fb-8bit")) {
            // Like each --fb-* option, the 8-bit switch also puts feedback in the chain, so it
            // works without --feedback.
            o.feedback8bit = true;
            o.feedbackOn = true;
        } else if (is("--no-loop")) {
            o.loop = false;
        } else if (is("--midi-list")) {
            o.midiList = true;
        } else if (is("--no-midi")) {
            o.noMidi = true;
        } else if (is("--child")) {
            o.child = true;
        } else if (is("--no-output")) {
            o.outputOn = false;
        } else if (is("--frames")) {
            // A missing, non-numeric, zero, negative or out-of-range count all arrive here as n <=
            // 0, as with "--frames abc" or "--frames -5". Unlike badArgument, this error prints no
            // usage text.
            const long long n = hasNext ? toInteger(argv[i + 1]) : 0;
            if (n <= 0) {
                logLine(LogStream::Err, "virel-engine: --frames needs a count\n");
                return kParseError;
            }
            o.frames = static_cast<uint64_t>(n);
            ++i;
        } else if (is("--fb-anchor")) {
            if (hasNext) o.feedback.uAnchorX = toFloat(argv[i + 1]);
            // Needs two following words: when argv ends at "--fb-anchor 0.3", i + 2 equals argc
            // and parsing stops with an error.
            if (i + 2 >= argc) {
                logLine(LogStream::Err, "virel-engine: --fb-anchor needs X and Y\n");
                return kParseError;
            }
            o.feedback.uAnchorY = toFloat(argv[i + 2]);
            o.feedbackOn = true;
            i += 2;
        } else if (!hasNext) {
            // Every remaining option takes an argument; a missing one, or an unknown word,
            // is a bad argument naming the word itself.
            return badArgument(a);
        } else {
            // The pre-increment consumes the value before the option is known. An unknown option
            // followed by any word therefore takes that word with it and fails at the final else,
            // which names the option.
            const char* v = argv[++i];
            if (is("--port") || is("--width") || is("--height")) {
                const long long n = toInteger(v);
                // A port must also fit in 16 bits, or the server would listen on a wrapped one.
                const long long limit = is("--port") ? 65535 : 1000000;
                // The bounds are 1..65535 for the port and 1..1000000 for sizes. A failure names
                // the value rather than the option, so --port 70000 reports '70000'.
                if (n <= 0 || n > limit) return badArgument(v);
                if (is("--port"))
                    o.port = static_cast<uint32_t>(n);
                else if (is("--width"))
                    o.width = static_cast<uint32_t>(n);
                else
                    o.height = static_cast<uint32_t>(n);
            } else if (is("--bind")) {
                in_addr addr{};
                // inet_pton with AF_INET accepts only numeric dotted IPv4 text and returns 1 on
                // success, so a host name or an IPv6 address is rejected. The parsed address is
                // discarded and only the text is kept.
                if (inet_pton(AF_INET, v, &addr) != 1) return badArgument(v);
                o.bindAddress = v;
            } else if (is("--dump")) {
                // --dump switches headless on, and no option switches it off, so --dump means
                // headless whatever order the options come in.
                o.headless = true;
                o.dumpPath = v;
            } else if (is("--bright")) {
                o.colour.uBrightness = toFloat(v);
            } else if (is("--contrast")) {
                o.colour.uContrast = toFloat(v);
            } else if (is("--sat")) {
                o.colour.uSaturation = toFloat(v);
            } else if (is("--hue")) {
                o.colour.uHue = toFloat(v);
            } else if (is("--clip")) {
                o.clipPath = v;
            } else if (is("--fit")) {
                // fitModeFromName reports an unknown name by returning false; this message lists
                // the names that usage offers.
                if (!fitModeFromName(v, o.fit)) {
                    logLine(LogStream::Err, "virel-engine: --fit fit|fill|stretch\n");
                    return kParseError;
                }
            } else if (is("--rate")) {
                o.rate = toFloat(v);
            } else if (is("--fb-amount")) {
                // Each feedback parameter also sets feedbackOn, so any one of them given alone
                // puts feedback in the chain.
                o.feedback.uAmount = toFloat(v);
                o.feedbackOn = true;
            } else if (is("--fb-rotate")) {
                o.feedback.uRotate = toFloat(v);
                o.feedbackOn = true;
            } else if (is("--fb-zoom")) {
                o.feedback.uZoom = toFloat(v);
                o.feedbackOn = true;
            } else if (is("--fb-decay")) {
                o.feedback.uDecay = toFloat(v);
                o.feedbackOn = true;
            } else if (is("--fb-hue")) {
                o.feedback.uHueShift = toFloat(v);
                o.feedbackOn = true;
            } else if (is("--fb-bound")) {
                // The index of the matched name becomes uBoundMode: wrap 0, clamp 1, clear 2,
                // mirror 3. Matching is exact, so "Wrap" fails.
                static const char* const kBounds[] = {"wrap", "clamp", "clear", "mirror"};
                int mode = -1;
                for (int b = 0; b < 4; ++b) {
                    if (std::strcmp(v, kBounds[b]) == 0) mode = b;
                }
                if (mode < 0) {
                    logLine(LogStream::Err, "virel-engine: --fb-bound wrap|clamp|clear|mirror\n");
                    return kParseError;
                }
                o.feedback.uBoundMode = mode;
                o.feedbackOn = true;
            } else if (is("--audio")) {
                // audioOn is set only once parseEndpoint has accepted v into o.audio.
                if (!AudioLink::parseEndpoint(v, o.audio)) {
                    logLine(LogStream::Err, "virel-engine: --audio wants a port, host:port or ws://host:port/path\n");
                    return kParseError;
                }
                o.audioOn = true;
            } else if (is("--audio-trim")) {
                const float trim = toFloat(v);
                if (!std::isfinite(trim)) return badArgument(v);  // inf or nan would reach every onset
                o.audio.trimMs = trim;
            } else if (is("--audio-input")) {
                // An empty word is refused here, with the message written straight to stderr and
                // no usage text.
                if (*v == '\0') {
                    std::fprintf(stderr, "virel-engine: --audio-input wants a node name, monitor, default or none\n");
                    return kParseError;
                }
                o.audioInput = v;
            } else if (is("--audio-input-file")) {
                // From here on, paths and names are stored as given, with no check that they
                // exist.
                o.audioInputFile = v;
            } else if (is("--presets")) {
                o.presetsDir = v;
            } else if (is("--media-root")) {
                o.mediaRoot = v;
            } else if (is("--clip-matches")) {
                o.clipMatches = v;
            } else if (is("--onka-fx")) {
                o.onkaFxFile = v;
            } else if (is("--preset")) {
                o.presetId = v;
            } else if (is("--midi")) {
                o.midiFilter = v;
            } else {
                // This is an unknown option that had a following word; the error names the option,
                // and the consumed word is not reported.
                return badArgument(a);
            }
        }
    }
    // Every word was consumed without error, so start-up runs with o as filled.
    return kParseRun;
}

}  // namespace virel
