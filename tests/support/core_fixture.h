#pragma once
// The engine's GPU core (device, pipelines, pool, test pattern) on a Renderer of a small size,
// for tests that render whole frames or drive the frame steps. Header-only: include it from a
// test linked against virel_host, whose tests define VIREL_SOURCE_DIR.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/frame_steps.h"
#include "host/startup.h"

namespace virel::test {

// Starts the core at width x height with the checkout's kernels; the start-up report is
// swallowed. True when the core is up.
inline bool startQuietCore(Renderer& r, uint32_t width, uint32_t height) {
    Options o;
    o.width = width;
    o.height = height;
    testing::internal::CaptureStdout();
    const int started = startCore(o, r, VIREL_SOURCE_DIR "/engine/kernels");
    logFlush(10000);  // log lines go out on the writer's thread
    testing::internal::GetCapturedStdout();
    return started == -1;
}

// Releases what startQuietCore made, the pool's targets before the GPU that holds them.
inline void stopCore(Renderer& r) {
    r.frameCommands.reset();
    r.pool.destroyAll();
    r.gpu.reset();
}

}  // namespace virel::test
