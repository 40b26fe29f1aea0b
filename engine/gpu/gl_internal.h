#pragma once
// Private to engine/gpu: the GL objects behind the public classes of gpu.h.
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <vector>

#include "gpu/gpu.h"

namespace virel {

// The context a Gpu runs on: its own EGL surfaceless one, or an adopted current one (then
// display and context stay empty and nothing is destroyed).
struct Gpu::Context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    bool owned = false;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();
};

// One linked program: the fullscreen vertex stage and one fragment kernel.
struct Gpu::Program {
    GLuint name = 0;
    GLint paramsBytes = 0;  // size of the "Params" block; 0 when the kernel has none

    Program() = default;
    Program(Program&& other) noexcept : name(other.name), paramsBytes(other.paramsBytes) { other.name = 0; }
    Program& operator=(Program&& other) noexcept;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();
};

// Uniform buffers rotate so a pass never rewrites a buffer the GPU may still be reading for an
// earlier pass of the same frame; 16 covers a few frames' worth of a stalled driver.
constexpr int kUniformRing = 16;

struct Gpu::Objects {
    GLuint vao = 0;
    GLuint sampler = 0;
    GLuint drawFbo = 0;
    GLuint copyReadFbo = 0;
    std::array<GLuint, kUniformRing> ubo{};
    int uboNext = 0;
    std::array<uint8_t, kMaxUniformBytes> staging{};  // zeros beyond the bytes of the current pass
    std::vector<Program> programs;  // PipelineId n is programs[n - 1]

    Objects() = default;
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;
    ~Objects();
};

// GL parameters of a TexFormat.
struct GlFormat {
    GLenum internal;
    GLenum format;
    GLenum type;
    size_t pixelBytes;
};
GlFormat glFormatOf(TexFormat format);

}  // namespace virel
