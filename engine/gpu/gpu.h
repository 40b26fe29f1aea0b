#pragma once
// The engine's whole view of the GPU: one OpenGL 3.3 core context, textures known by integer
// handles, pipelines built once from the kernel sources, fullscreen passes, copies, read-back
// and command buffers. Nothing outside engine/gpu sees a GL type or includes a GL header.
//
// Threads: a Gpu and everything reached through it (its TextureStore, GpuTexture objects,
// CommandBuffers) belong to the thread whose context is current, the frame thread. No
// operation here may be called from any other thread, and completion handlers run on the
// frame thread too (inside pollCompleted() and waitUntilCompleted()).
//
// Image origin: memory row 0 is the top of the picture in every upload and read-back. Kernels
// see vUV.y = 0 at the top of the target; the fullscreen vertex stage is the only place that
// maps this onto GL's coordinates, and present() flips once more for the window.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rack/frame.h"
#include "rack/graph.h"

namespace virel {

class Gpu;

// A 2D texture without mipmaps that can be sampled and rendered into. Move-only; releases its
// GL texture on destruction, which must happen on the frame thread while the Gpu that made it
// still exists. An empty GpuTexture (default-constructed or moved-from) owns nothing.
class GpuTexture {
public:
    GpuTexture() = default;
    ~GpuTexture();
    GpuTexture(GpuTexture&& other) noexcept;
    GpuTexture& operator=(GpuTexture&& other) noexcept;
    GpuTexture(const GpuTexture&) = delete;
    GpuTexture& operator=(const GpuTexture&) = delete;

    // Contents undefined until cleared or uploaded. Empty for a size outside 1..the GL limit,
    // or when the driver cannot create it. Needs the Gpu's context current.
    static GpuTexture create(int width, int height, TexFormat format);
    // The largest side create() accepts (the GL limit); 0 without a current context.
    static int maxSide();

    bool valid() const { return name_ != 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    TexFormat format() const { return format_; }

private:
    friend class Gpu;
    friend class TextureStore;
    unsigned name_ = 0;
    int width_ = 0;
    int height_ = 0;
    TexFormat format_ = TexFormat::RGBA8;
};

// Every texture the engine draws with, addressed by 1-based handles (0 = none). Textures are
// appended, replaced in place or released; a handle is never given to another texture, so a
// Frame that outlives its texture resolves to nothing instead of to someone else's picture.
// Frame thread only.
class TextureStore {
public:
    TextureStore() = default;
    TextureStore(const TextureStore&) = delete;
    TextureStore& operator=(const TextureStore&) = delete;
    ~TextureStore();

    // A new texture cleared to opaque black, appended; 0 when it cannot be created.
    uint32_t make(int width, int height, TexFormat format);
    // Appends a texture the caller created; 0 (and nothing stored) for an empty one.
    uint32_t adopt(GpuTexture texture);
    // nullptr for 0 and for a handle past the end. The pointer is valid until the next call
    // that replaces this handle's texture.
    const GpuTexture* get(uint32_t handle) const;
    // {handle, format, width, height} of a stored texture; the null frame for an unknown handle.
    Frame frame(uint32_t handle) const;
    // Puts another texture behind an existing handle (size and format may change); the old
    // texture is released. False, with nothing changed, for an unknown handle or an empty texture.
    bool replace(uint32_t handle, GpuTexture texture);
    // Frees the texture behind a handle; the handle then resolves to nothing for good. GL keeps
    // the memory until passes already encoded that use it have run. Unknown handles are ignored.
    void release(uint32_t handle);
    // Textures currently held (released handles not counted).
    size_t liveCount() const;
    size_t size() const { return textures_.size(); }

    // Uploads a whole picture, rows top first, tightly packed in the texture's own layout:
    // RGBA8 4 bytes a pixel, R8 1 byte, RGBA16F 8 bytes (four IEEE half floats). False when
    // the handle is unknown or `bytes` is not exactly width x height x pixel size.
    bool upload(uint32_t handle, const void* pixels, size_t bytes);
    // Uploads 32-bit float RGBA (4 floats a pixel, rows top first) into any format; the driver
    // converts (RGBA8 clamps to 0..1 and rounds). False on an unknown handle or a wrong count.
    bool uploadFloats(uint32_t handle, const float* rgba, size_t floatCount);

    // Reads a whole texture back as RGBA8, rows top first (R8 reads as (r, 0, 0, 255)). Waits
    // for the GPU. False for an unknown handle.
    bool readRGBA8(uint32_t handle, std::vector<uint8_t>& out) const;
    // The same as 32-bit floats, 4 a pixel, keeping RGBA16F values outside 0..1.
    bool readFloats(uint32_t handle, std::vector<float>& out) const;

private:
    friend class Gpu;
    bool bindForRead(uint32_t handle) const;
    void clear(const GpuTexture& texture);

    std::vector<GpuTexture> textures_;
    mutable unsigned readFbo_ = 0;  // created on first use, released with the store
};

// A CPU-visible buffer that receives a texture's pixels (a pixel-pack buffer). Gpu::readInto()
// records the copy; the bytes may be mapped once the command buffer that carries it has
// completed (its fence has signalled), so map() does not wait for the GPU. While mapped, the
// pointer may be read from any thread; map() and unmap() themselves, creation and destruction
// belong to the frame thread. Move-only; destruction unmaps.
class GpuReadback {
public:
    GpuReadback() = default;
    ~GpuReadback();
    GpuReadback(GpuReadback&& other) noexcept;
    GpuReadback& operator=(GpuReadback&& other) noexcept;
    GpuReadback(const GpuReadback&) = delete;
    GpuReadback& operator=(const GpuReadback&) = delete;

    // Empty for 0 bytes or when the driver cannot create it. Needs the Gpu's context current.
    static GpuReadback create(size_t bytes);

    bool valid() const { return name_ != 0; }
    size_t bytes() const { return bytes_; }
    // The whole buffer for reading; nullptr when empty or the driver refuses. Mapping twice
    // returns the same pointer.
    const uint8_t* map();
    void unmap();
    bool mapped() const { return mapped_ != nullptr; }

private:
    friend class Gpu;
    void release();
    unsigned name_ = 0;
    size_t bytes_ = 0;
    const uint8_t* mapped_ = nullptr;
};

// A pipeline: 0 = none; otherwise an id given out by Gpu::buildPipelines.
using PipelineId = uint32_t;

// One fullscreen pass: the pipeline's fragment kernel over the whole target, three vertices.
// Missing inputs (0 or unknown handles) sample as opaque black. The uniform bytes are copied
// during draw(); they fill the kernel's "Params" block from offset 0 and the rest of the block
// reads as zeros.
struct FullscreenPass {
    PipelineId pipeline = 0;
    uint32_t target = 0;
    // A second target of the same size for kernels with a second output (location 1); 0 none.
    uint32_t target2 = 0;
    uint32_t input0 = 0;  // uSrc, texture unit 0
    uint32_t input1 = 0;  // uHist, texture unit 1
    const void* uniforms = nullptr;
    size_t uniformBytes = 0;  // at most kMaxUniformBytes
};

constexpr size_t kMaxUniformBytes = 4096;

// The GPU work encoded between two commits. Created by Gpu::commandBuffer(); held by the
// caller and by the Gpu until its handlers have run. Frame thread only.
class CommandBuffer {
public:
    using Handler = std::function<void(const CommandBuffer&)>;

    // Runs once on the frame thread after the GPU has finished this buffer's work. Handlers
    // added after commit() are ignored (returns false), as are handlers of a buffer whose Gpu
    // is gone.
    bool addCompletedHandler(Handler handler);
    // Ends the buffer: a fence and the end of its timer query. Later passes belong to the next
    // buffer. A second commit does nothing.
    void commit();
    // Blocks until the GPU has finished this buffer, then runs every completed buffer's
    // handlers in commit order. Commits first if the caller has not.
    void waitUntilCompleted();

    bool committed() const { return committed_; }
    bool completed() const { return completed_; }
    // GPU time of the buffer's work in nanoseconds, from a GL_TIME_ELAPSED query; 0 before
    // completion or when the driver reports none.
    uint64_t gpuTimeNs() const { return gpuTimeNs_; }

private:
    friend class Gpu;
    explicit CommandBuffer(Gpu* gpu) : gpu_(gpu) {}

    Gpu* gpu_;  // cleared when the Gpu is destroyed
    void* fence_ = nullptr;  // GLsync, owned by the Gpu's bookkeeping
    unsigned query_ = 0;
    bool committed_ = false;
    bool completed_ = false;
    uint64_t gpuTimeNs_ = 0;
    std::vector<Handler> handlers_;
};

class Gpu {
public:
    // A context of its own: EGL's surfaceless platform, OpenGL 3.3 core, no config, no window;
    // made current on the calling thread. nullptr and a reason when there is no usable device
    // (the caller prints "virel: no GPU device").
    static std::unique_ptr<Gpu> createSurfaceless(std::string& error);
    // Adopts the OpenGL context current on the calling thread (a window's). The Gpu does not
    // own that context: the caller keeps it current on this thread and destroys it only after
    // the Gpu. nullptr and a reason when none is current or it is older than 3.3 core.
    static std::unique_ptr<Gpu> createOnCurrentContext(std::string& error);

    // Releases every GL object it made (pipelines, textures, buffers), then its own context.
    ~Gpu();
    Gpu(const Gpu&) = delete;
    Gpu& operator=(const Gpu&) = delete;

    // GL_RENDERER, for the start-up report.
    const std::string& name() const { return name_; }
    // True when draws can target a default framebuffer (a window's context).
    bool hasWindowTarget() const;

    TextureStore& textures() { return store_; }
    const TextureStore& textures() const { return store_; }

    // Compiles the kernel sources in kernelDir (<name>.glsl, with common.glsl in front of each)
    // and builds every pipeline. On failure returns false with the exact text to print on
    // standard error (it ends in a newline) and keeps whatever pipelines were built before.
    bool buildPipelines(const std::string& kernelDir, std::string& error);
    bool pipelinesBuilt() const { return built_; }

    // The pipeline of (effect, output format) or of (stage, output format); 0 when none exists.
    // Any format other than RGBA16F selects the RGBA8 variant.
    PipelineId effectPipeline(EffectId effect, TexFormat output) const;
    PipelineId stagePipeline(int stage, TexFormat output) const;
    // The pipeline a pass draws with: the one above, or the blit pipeline when there is none.
    PipelineId effectPassPipeline(EffectId effect, TexFormat output) const;
    PipelineId stagePassPipeline(int stage, TexFormat output) const;
    // A kernel source may also be built in specialised variants: a line "// virel-variants: N"
    // (N at most kMaxKernelVariants) compiles its entry N more times with VIREL_VARIANT 1..N
    // defined (0 in the ordinary build). A variant does the same arithmetic for a subset of the
    // kernel's cases without paying for the rest on a GPU that runs untaken branches, as the
    // software rasteriser does. 0 when the effect has no such variant.
    PipelineId effectVariantPipeline(EffectId effect, int variant) const;
    static constexpr int kMaxKernelVariants = 7;
    PipelineId blitPipeline() const { return blit_; }
    PipelineId ingestPipeline() const { return ingest_; }
    PipelineId presentPipeline() const { return present_; }
    // Size in bytes of a pipeline's "Params" block (0 when it has none), and the byte offset of
    // one of its members (-1 when absent): lets tests hold the GLSL blocks to the C++ structs.
    size_t uniformBlockBytes(PipelineId id) const;
    int uniformOffset(PipelineId id, const char* member) const;

    // Draws one pass into its target (and target2). False (nothing drawn) when the target or
    // the pipeline is missing, target2 is given but missing or of another size, or the uniforms
    // are too large. In debug builds also false when GL reports an error.
    bool draw(const FullscreenPass& pass);
    // Draws the input upside down into the window's default framebuffer at width x height, so
    // the picture's top row lands at the top of the screen. False without a window target.
    bool present(uint32_t input, int width, int height);
    // Copies src into dst (linear scaling when sizes differ). False on an unknown handle.
    bool copy(uint32_t src, uint32_t dst);

    // Records a copy of a whole RGBA8 texture into `into`, rows top first, `stride` bytes apart
    // (at least width x 4, a multiple of 4); the bytes are there once the open command buffer
    // has completed. A driver may serve the copy on the CPU inside this call and first wait for
    // all drawing queued before it (the software rasteriser does): call it for a picture whose
    // drawing has completed, before the frame queues new work, and it does not wait. False on
    // an unknown handle, a format other than RGBA8, a mapped or too small buffer.
    bool readInto(uint32_t texture, GpuReadback& into, size_t stride);

    // Opens the command buffer that collects the passes from now until its commit(). Only one
    // may be open: asking again before commit() returns the open one.
    std::shared_ptr<CommandBuffer> commandBuffer();
    // Runs the handlers of every committed buffer whose fence has signalled, in commit order.
    // The frame loop calls it at the start of each frame.
    void pollCompleted();

private:
    friend class CommandBuffer;
    struct Context;
    struct Program;
    struct Objects;

    Gpu();
    bool init(std::string& error);
    void commit(CommandBuffer& buffer);
    void wait(CommandBuffer& buffer);
    void finish(CommandBuffer& buffer);
    const Program* program(PipelineId id) const;
    void bindInput(unsigned unit, const GpuTexture* texture);

    // fixed after start-up
    std::unique_ptr<Context> context_;  // first member: destroyed last
    std::string name_;
    std::unique_ptr<Objects> objects_;  // VAO, sampler, FBOs, uniform ring, programs
    TextureStore store_;
    bool built_ = false;
    PipelineId effect_[kEffectCount][2] = {};
    PipelineId variant_[kEffectCount][kMaxKernelVariants + 1] = {};
    PipelineId stage_[5][2] = {};
    PipelineId blit_ = 0, present_ = 0, ingest_ = 0;

    // frame thread only
    std::shared_ptr<CommandBuffer> open_;
    std::vector<std::shared_ptr<CommandBuffer>> inFlight_;  // committed, handlers not yet run
    std::vector<std::shared_ptr<CommandBuffer>> retired_;   // finished; reused once nobody holds them
    static constexpr size_t kRetiredBuffers = 8;
};

}  // namespace virel
