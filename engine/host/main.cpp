// virel-engine: the entry point. Parses the command line, starts the GPU side, then either
// renders headless and exits or assembles the engine and runs the windowed frame loop.
#include <cstdio>
#include <memory>

#include "base/log.h"
#include "host/cli.h"
#include "host/main_loop.h"
#include "host/output_window.h"
#include "host/renderer.h"
#include "host/startup.h"
#include "host/windowed_run.h"
#include "midi/midi_input.h"

namespace {

// Frees the GPU side in the designed order: the pool's targets, then the texture store and
// the GPU objects with it. Runs before the output window goes, because the window owns the
// GL context the GPU objects live in.
void shutdownRenderer(virel::Renderer& r) {
    r.mirrors.reset();
    r.frameCommands.reset();
    r.pool.destroyAll();
    r.gpu.reset();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // First, before any thread exists: signals are taken by the main loop alone.
    virel::MainLoop loop;
    virel::raiseDescriptorLimit();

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

    virel::logLine(virel::LogStream::Out, "virel-engine %s\n", virel::buildStamp());
    static virel::Renderer renderer;

    // A windowed run renders on the output window's context; without a display it renders on
    // a surfaceless context and still serves its clients.
    std::unique_ptr<virel::OutputWindow> window;
    if (!options.headless) {
        std::string why;
        window = virel::OutputWindow::create(static_cast<int>(options.width), static_cast<int>(options.height), why);
        if (window) {
            renderer.gpu = virel::Gpu::createOnCurrentContext(why);
            if (!renderer.gpu) window.reset();
        }
    }

    const int started = virel::startCore(options, renderer);
    if (started >= 0) {
        shutdownRenderer(renderer);
        return started;
    }
    if (options.headless) {
        const int result = virel::runHeadless(options, renderer);
        shutdownRenderer(renderer);
        return result;
    }

    const int result = virel::runWindowed(options, renderer, window.get(), loop);
    shutdownRenderer(renderer);
    window.reset();
    return result;
}
