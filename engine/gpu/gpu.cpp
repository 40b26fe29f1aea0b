// Context creation, fullscreen passes, copies and command buffers.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>

#include <epoxy/glx.h>

#include "base/log.h"
#include "gpu/gl_internal.h"

namespace virel {

namespace {

bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == ' ' || p[n] == '\0';
        if (startOk && endOk) return true;
    }
    return false;
}

#ifndef NDEBUG
// Debug builds check at pass boundaries only; release builds never ask the driver.
bool passErrorFree(const char* what) {
    bool ok = true;
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
        logLine(LogStream::Err, "virel: GL error 0x%04x in %s\n", e, what);
        ok = false;
    }
    return ok;
}
#else
bool passErrorFree(const char*) { return true; }
#endif

}  // namespace

Gpu::Context::~Context() {
    if (!owned) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    // Workaround: the display is left initialised. An EGL display is one per process and
    // platform anyway (a later Gpu gets the same one back), and eglTerminate unloads Mesa's
    // driver, whose leftover allocations then read as leaks under LeakSanitizer.
    eglReleaseThread();
}

Gpu::Program& Gpu::Program::operator=(Program&& other) noexcept {
    if (this != &other) {
        if (name) glDeleteProgram(name);
        name = other.name;
        paramsBytes = other.paramsBytes;
        other.name = 0;
    }
    return *this;
}

Gpu::Program::~Program() {
    if (name) glDeleteProgram(name);
}

Gpu::Objects::~Objects() {
    programs.clear();
    glDeleteBuffers(kUniformRing, ubo.data());
    glDeleteFramebuffers(1, &copyReadFbo);
    glDeleteFramebuffers(1, &drawFbo);
    glDeleteSamplers(1, &sampler);
    glDeleteVertexArrays(1, &vao);
}

GlFormat glFormatOf(TexFormat format) {
    switch (format) {
    case TexFormat::RGBA16F: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8};
    case TexFormat::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
    case TexFormat::RGBA8:
    default: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
    }
}

Gpu::Gpu() = default;

std::unique_ptr<Gpu> Gpu::createSurfaceless(std::string& error) {
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!hasExtension(clientExts, "EGL_EXT_platform_base") ||
        !hasExtension(clientExts, "EGL_MESA_platform_surfaceless")) {
        error = "EGL has no surfaceless platform";
        return nullptr;
    }
    auto ctx = std::make_unique<Context>();
    ctx->display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (ctx->display == EGL_NO_DISPLAY) {
        error = "no surfaceless EGL display";
        return nullptr;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(ctx->display, &major, &minor)) {
        error = "eglInitialize failed";
        return nullptr;
    }
    ctx->owned = true;
    const char* exts = eglQueryString(ctx->display, EGL_EXTENSIONS);
    if (!hasExtension(exts, "EGL_KHR_no_config_context") && !hasExtension(exts, "EGL_MESA_configless_context")) {
        error = "EGL cannot make a context without a config";
        return nullptr;
    }
    if (!hasExtension(exts, "EGL_KHR_surfaceless_context")) {
        error = "EGL cannot make a context current without a surface";
        return nullptr;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        error = "EGL offers no desktop OpenGL";
        return nullptr;
    }
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    ctx->context = eglCreateContext(ctx->display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    if (ctx->context == EGL_NO_CONTEXT) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "eglCreateContext failed (0x%04x)", eglGetError());
        error = buf;
        return nullptr;
    }
    if (!eglMakeCurrent(ctx->display, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx->context)) {
        error = "eglMakeCurrent failed";
        return nullptr;
    }
    std::unique_ptr<Gpu> gpu(new Gpu());
    gpu->context_ = std::move(ctx);
    if (!gpu->init(error)) return nullptr;
    return gpu;
}

std::unique_ptr<Gpu> Gpu::createOnCurrentContext(std::string& error) {
    // Without a current context epoxy aborts on the first GL call, so ask the window system
    // layers first: a window's context comes from EGL or from GLX.
    bool current = epoxy_has_egl() && eglGetCurrentContext() != EGL_NO_CONTEXT;
    if (!current) current = glXGetCurrentContext() != nullptr;
    if (!current) {
        error = "no current OpenGL context";
        return nullptr;
    }
    std::unique_ptr<Gpu> gpu(new Gpu());
    gpu->context_ = std::make_unique<Context>();
    if (!gpu->init(error)) return nullptr;
    return gpu;
}

namespace {

#ifdef VIREL_SANITIZED
// Sanitizer builds only: keeps the GL driver loaded to the end of the process. Tearing down the
// window system unloads it, and LeakSanitizer then finds the driver's process-long allocations
// without a module to name, so the driver suppressions cannot match them.
int pinDriver(dl_phdr_info* info, size_t, void*) {
    const char* name = info->dlpi_name;
    if (name && (std::strstr(name, "_dri.so") || std::strstr(name, "libgallium")))
        dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}
#endif

}  // namespace

bool Gpu::init(std::string& error) {
#ifdef VIREL_SANITIZED
    dl_iterate_phdr(pinDriver, nullptr);
#endif
    if (epoxy_is_desktop_gl() == 0 || epoxy_gl_version() < 33) {
        error = "OpenGL 3.3 core is not available";
        return false;
    }
    const GLubyte* renderer = glGetString(GL_RENDERER);
    name_ = renderer ? reinterpret_cast<const char*>(renderer) : "";

    inFlight_.reserve(kRetiredBuffers);
    retired_.reserve(kRetiredBuffers);
    objects_ = std::make_unique<Objects>();
    Objects& o = *objects_;
    glGenVertexArrays(1, &o.vao);
    glGenSamplers(1, &o.sampler);
    glSamplerParameteri(o.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(o.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(o.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(o.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenFramebuffers(1, &o.drawFbo);
    glGenFramebuffers(1, &o.copyReadFbo);
    glGenBuffers(kUniformRing, o.ubo.data());
    for (GLuint b : o.ubo) {
        glBindBuffer(GL_UNIFORM_BUFFER, b);
        glBufferData(GL_UNIFORM_BUFFER, kMaxUniformBytes, nullptr, GL_DYNAMIC_DRAW);
    }
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    // Every pass draws one opaque triangle over the whole target; nothing else is ever enabled.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    if (glGetError() != GL_NO_ERROR) {
        error = "OpenGL objects could not be created";
        return false;
    }
    return true;
}

Gpu::~Gpu() {
    // Fences and queries of unfinished buffers belong to this context; the buffers may outlive it.
    auto drop = [](CommandBuffer& b) {
        if (b.fence_) glDeleteSync(static_cast<GLsync>(b.fence_));
        if (b.query_) glDeleteQueries(1, &b.query_);
        b.fence_ = nullptr;
        b.query_ = 0;
        b.gpu_ = nullptr;
        b.handlers_.clear();
    };
    if (open_) {
        if (open_->query_) glEndQuery(GL_TIME_ELAPSED);
        drop(*open_);
    }
    for (auto& b : inFlight_) drop(*b);
    for (auto& b : retired_) drop(*b);
}

bool Gpu::hasWindowTarget() const {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    return glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

const Gpu::Program* Gpu::program(PipelineId id) const {
    if (id == 0 || !objects_ || id > objects_->programs.size()) return nullptr;
    return &objects_->programs[id - 1];
}

PipelineId Gpu::effectPipeline(EffectId effect, TexFormat output) const {
    const auto e = static_cast<unsigned>(effect);
    if (e >= kEffectCount) return 0;
    return effect_[e][output == TexFormat::RGBA16F ? 1 : 0];
}

PipelineId Gpu::stagePipeline(int stage, TexFormat output) const {
    if (stage < 0 || stage >= 5) return 0;
    return stage_[stage][output == TexFormat::RGBA16F ? 1 : 0];
}

PipelineId Gpu::effectPassPipeline(EffectId effect, TexFormat output) const {
    const PipelineId p = effectPipeline(effect, output);
    return p ? p : blit_;
}

PipelineId Gpu::effectVariantPipeline(EffectId effect, int variant) const {
    const auto e = static_cast<unsigned>(effect);
    if (e >= kEffectCount || variant < 1 || variant > kMaxKernelVariants) return 0;
    return variant_[e][variant];
}

PipelineId Gpu::stagePassPipeline(int stage, TexFormat output) const {
    const PipelineId p = stagePipeline(stage, output);
    return p ? p : blit_;
}

void Gpu::bindInput(unsigned unit, const GpuTexture* texture) {
    glActiveTexture(GL_TEXTURE0 + unit);
    // An unbound unit samples as opaque black in a core context: a missing input is allowed.
    glBindTexture(GL_TEXTURE_2D, texture ? texture->name_ : 0);
    glBindSampler(unit, objects_->sampler);
}

bool Gpu::draw(const FullscreenPass& pass) {
    const Program* prog = program(pass.pipeline);
    const GpuTexture* target = store_.get(pass.target);
    if (!prog || !target || pass.uniformBytes > kMaxUniformBytes) return false;
    if (pass.uniformBytes > 0 && !pass.uniforms) return false;
    const GpuTexture* target2 = pass.target2 ? store_.get(pass.target2) : nullptr;
    if (pass.target2 && (!target2 || target2->width_ != target->width_ || target2->height_ != target->height_))
        return false;
    Objects& o = *objects_;

    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, o.drawFbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target->name_, 0);
    if (target2) {
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, target2->name_, 0);
        const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        glDrawBuffers(2, both);
    }
    glViewport(0, 0, target->width_, target->height_);
    glUseProgram(prog->name);
    bindInput(0, store_.get(pass.input0));
    bindInput(1, store_.get(pass.input1));

    if (prog->paramsBytes > 0) {
        // The block reads zeros past the bytes given; the staging copy is re-zeroed afterwards
        // so the next pass starts from zeros again.
        const size_t blockBytes = static_cast<size_t>(prog->paramsBytes);
        size_t bytes = (pass.uniformBytes + 15) & ~size_t(15);
        if (bytes < blockBytes) bytes = blockBytes;
        if (bytes > kMaxUniformBytes) bytes = kMaxUniformBytes;
        if (pass.uniformBytes) std::memcpy(o.staging.data(), pass.uniforms, pass.uniformBytes);
        const GLuint ubo = o.ubo[o.uboNext];
        o.uboNext = (o.uboNext + 1) % kUniformRing;
        glBindBuffer(GL_UNIFORM_BUFFER, ubo);
        glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(bytes), o.staging.data());
        glBindBufferRange(GL_UNIFORM_BUFFER, 2, ubo, 0, static_cast<GLsizeiptr>(bytes));
        std::memset(o.staging.data(), 0, pass.uniformBytes);
    }

    glBindVertexArray(o.vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // Unbind the targets so a later pass may sample them without a feedback loop.
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    if (target2) {
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0, 0);
        const GLenum first = GL_COLOR_ATTACHMENT0;
        glDrawBuffers(1, &first);
    }
    return passErrorFree("pass");
}

bool Gpu::present(uint32_t input, int width, int height) {
    const Program* prog = program(present_);
    if (!prog || width <= 0 || height <= 0) return false;
    Objects& o = *objects_;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
    glViewport(0, 0, width, height);
    // The window's own dark grey behind the picture, as the output window clears.
    glClearColor(0.02f, 0.02f, 0.03f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(prog->name);
    bindInput(0, store_.get(input));
    bindInput(1, nullptr);
    glBindVertexArray(o.vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    return passErrorFree("present");
}

bool Gpu::copy(uint32_t src, uint32_t dst) {
    const GpuTexture* s = store_.get(src);
    const GpuTexture* d = store_.get(dst);
    if (!s || !d) return false;
    Objects& o = *objects_;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, o.copyReadFbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->name_, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, o.drawFbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, d->name_, 0);
    const bool sameSize = s->width_ == d->width_ && s->height_ == d->height_;
    glBlitFramebuffer(0, 0, s->width_, s->height_, 0, 0, d->width_, d->height_, GL_COLOR_BUFFER_BIT,
                      sameSize ? GL_NEAREST : GL_LINEAR);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    return passErrorFree("copy");
}

// ---- command buffers ----

std::shared_ptr<CommandBuffer> Gpu::commandBuffer() {
    if (open_) return open_;
    // A frame takes one buffer: reuse a retired one nobody holds any more, with its timer
    // query, so steady-state frames allocate neither heap memory nor GL query objects.
    for (size_t i = 0; i < retired_.size(); ++i) {
        if (retired_[i].use_count() == 1) {
            open_ = std::move(retired_[i]);
            retired_.erase(retired_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (open_) {
        open_->committed_ = false;
        open_->completed_ = false;
        open_->gpuTimeNs_ = 0;
        open_->handlers_.clear();
    } else {
        open_ = std::shared_ptr<CommandBuffer>(new CommandBuffer(this));
        open_->handlers_.reserve(4);
    }
    if (!open_->query_) glGenQueries(1, &open_->query_);
    glBeginQuery(GL_TIME_ELAPSED, open_->query_);
    return open_;
}

void Gpu::commit(CommandBuffer& buffer) {
    if (buffer.committed_) return;
    buffer.committed_ = true;
    if (buffer.query_) glEndQuery(GL_TIME_ELAPSED);
    buffer.fence_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();  // a fence only signals once the commands before it reach the GPU
    if (open_.get() == &buffer) {
        inFlight_.push_back(std::move(open_));
        open_.reset();
    }
}

void Gpu::finish(CommandBuffer& buffer) {
    if (buffer.query_) {
        GLuint64 ns = 0;
        glGetQueryObjectui64v(buffer.query_, GL_QUERY_RESULT, &ns);
        buffer.gpuTimeNs_ = ns;  // the query object stays with the buffer for its next use
    }
    if (buffer.fence_) glDeleteSync(static_cast<GLsync>(buffer.fence_));
    buffer.fence_ = nullptr;
    buffer.completed_ = true;
}

void Gpu::pollCompleted() {
    // GL completes in submission order, so the first unsignalled fence ends the scan. One
    // buffer at a time leaves inFlight_ before its handlers run: a handler may open, commit or
    // wait on another buffer, which re-enters here.
    while (!inFlight_.empty()) {
        CommandBuffer& b = *inFlight_.front();
        GLint status = GL_SIGNALED;
        if (b.fence_) glGetSynciv(static_cast<GLsync>(b.fence_), GL_SYNC_STATUS, 1, nullptr, &status);
        if (status != GL_SIGNALED) break;
        finish(b);
        std::shared_ptr<CommandBuffer> done = std::move(inFlight_.front());
        inFlight_.erase(inFlight_.begin());
        for (size_t i = 0; i < done->handlers_.size(); ++i) done->handlers_[i](*done);
        done->handlers_.clear();
        if (retired_.size() >= kRetiredBuffers) retired_.erase(retired_.begin());
        retired_.push_back(std::move(done));
    }
}

void Gpu::wait(CommandBuffer& buffer) {
    if (!buffer.committed_) commit(buffer);
    if (buffer.fence_) {
        const GLsync sync = static_cast<GLsync>(buffer.fence_);
        while (glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000ull) == GL_TIMEOUT_EXPIRED) {
        }
    }
    // Earlier buffers finished before this one; poll runs all of them in order.
    pollCompleted();
}

bool CommandBuffer::addCompletedHandler(Handler handler) {
    if (!gpu_ || committed_ || !handler) return false;
    handlers_.push_back(std::move(handler));
    return true;
}

void CommandBuffer::commit() {
    if (gpu_) gpu_->commit(*this);
}

void CommandBuffer::waitUntilCompleted() {
    if (gpu_) gpu_->wait(*this);
}

}  // namespace virel
