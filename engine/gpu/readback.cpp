// Asynchronous read-back through pixel-pack buffers.
#include "gpu/gl_internal.h"

namespace virel {

GpuReadback::~GpuReadback() { release(); }

// Takes over the buffer, its size and any live mapping, leaving other empty so its destructor
// deletes nothing.
GpuReadback::GpuReadback(GpuReadback&& other) noexcept
    : name_(other.name_), bytes_(other.bytes_), mapped_(other.mapped_) {
    other.name_ = 0;
    other.bytes_ = 0;
    other.mapped_ = nullptr;
}

GpuReadback& GpuReadback::operator=(GpuReadback&& other) noexcept {
    if (this != &other) {
        release();
        name_ = other.name_;
        bytes_ = other.bytes_;
        mapped_ = other.mapped_;
        other.name_ = 0;
        other.bytes_ = 0;
        other.mapped_ = nullptr;
    }
    return *this;
}

// Unmaps first so mapped_ is cleared along with the buffer.
void GpuReadback::release() {
    if (!name_) return;
    unmap();
    glDeleteBuffers(1, &name_);
    name_ = 0;
    bytes_ = 0;
}

// Returns an invalid buffer for 0 bytes, for sizes above INT32_MAX, or when GL reports an error
// during allocation, in which case the name is deleted again.
GpuReadback GpuReadback::create(size_t bytes) {
    GpuReadback b;
    if (bytes == 0 || bytes > static_cast<size_t>(INT32_MAX)) return b;
    glGenBuffers(1, &b.name_);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, b.name_);
    // Written by the GPU, read by the CPU: the usage hint that keeps it in host memory.
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteBuffers(1, &b.name_);
        b.name_ = 0;
        return b;
    }
    b.bytes_ = bytes;
    return b;
}

// Maps the whole buffer for reading and caches the pointer, so repeated calls share one mapping.
// Returns null when there is no buffer or the map fails.
const uint8_t* GpuReadback::map() {
    if (!name_) return nullptr;
    if (mapped_) return mapped_;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, name_);
    void* p = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes_), GL_MAP_READ_BIT);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    mapped_ = static_cast<const uint8_t*>(p);
    return mapped_;
}

void GpuReadback::unmap() {
    if (!name_ || !mapped_) return;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, name_);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    mapped_ = nullptr;
}

bool Gpu::readInto(uint32_t texture, GpuReadback& into, size_t stride) {
    const GpuTexture* t = store_.get(texture);
    if (!t || t->format() != TexFormat::RGBA8 || !into.valid() || into.mapped()) return false;
    const size_t rowBytes = static_cast<size_t>(t->width()) * 4;
    // stride is the byte step between rows in the buffer and must be a multiple of 4 to become
    // GL_PACK_ROW_LENGTH in pixels. For example, width 100 gives rowBytes 400, and stride 512 with
    // height 10 needs 512 * 9 + 400 = 5008 bytes.
    if (stride < rowBytes || stride % 4 != 0) return false;
    const size_t need = stride * static_cast<size_t>(t->height() - 1) + rowBytes;
    if (into.bytes() < need) return false;
    store_.bindForRead(texture);
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
    glBindBuffer(GL_PIXEL_PACK_BUFFER, into.name_);
    // With a pack buffer bound the last argument is an offset into it.
    glReadPixels(0, 0, t->width(), t->height(), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Resets the row length and detaches the texture so later reads start from bindForRead's
    // state.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    return true;
}

}  // namespace virel
