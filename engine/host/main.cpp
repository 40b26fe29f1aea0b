// virel-engine: the entry point.
#include <cstdio>

#include "host/cli.h"
#include "host/renderer.h"
#include "host/startup.h"
#include "midi/midi_input.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    virel::Options options;
    const int status = virel::parseArgs(argc, argv, options);
    if (status == virel::kParseExit) return 0;
    if (status == virel::kParseError) return 2;

    if (options.midiList) {
        const auto ports = virel::MidiInput::listPorts();
        std::printf("MIDI input ports (%d):\n", static_cast<int>(ports.size()));
        for (const auto& name : ports) std::printf("  %s\n", name.c_str());
        if (ports.empty()) std::printf("  (none)\n");
        return 0;
    }

    std::printf("virel-engine %s\n", virel::buildStamp());
    static virel::Renderer renderer;
    const int started = virel::startCore(options, renderer);
    if (started >= 0) return started;
    if (options.headless) return virel::runHeadless(options, renderer);

    // The windowed run (output window, control server, frame loop) is not part of this build.
    std::fprintf(stderr, "virel: no output window in this build; use --headless or --dump\n");
    return 1;
}
