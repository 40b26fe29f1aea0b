#pragma once
// The engine assembly of a windowed run: the protocol context, the control server and its
// hooks, the font atlas, the rest of the start-up report, the frame loop, and shut-down.
#include "host/main_loop.h"
#include "host/options.h"
#include "host/output_window.h"
#include "host/renderer.h"

namespace virel {

// Runs until the engine quits; returns the exit status. window may be null (no display).
int runWindowed(const Options& options, Renderer& r, OutputWindow* window, MainLoop& loop);

}  // namespace virel
