#pragma once
// The core start-up shared by every run, and the headless run.
#include "host/options.h"
#include "host/renderer.h"

#include <string>

namespace virel {

// The kernel sources: engine/kernels under the install root.
std::string defaultKernelDir();

// Start-up steps after parsing: the GPU (unless the caller already put one on a window's
// context into r.gpu), the base grid, pipelines, the pool, the test pattern,
// the ingest targets, --clip and the headless rack. Prints the report lines and any failure.
// Returns -1 to go on, otherwise the exit status.
int startCore(const Options& options, Renderer& r, const std::string& kernelDir = defaultKernelDir());

// Renders the requested frames without a window, dumps if asked, and returns the exit status.
int runHeadless(const Options& options, Renderer& r);

// Raises the soft limit on open descriptors to the hard limit: every client, clip, feed and
// file costs one, and the default soft limit (often 1024) is reached long before the hard one.
void raiseDescriptorLimit();


}  // namespace virel
