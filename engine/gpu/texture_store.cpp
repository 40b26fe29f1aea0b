// GpuTexture and the handle store. Memory row 0 of every upload and read-back is GL's row 0,
// which the fullscreen vertex stage treats as the top of the picture, so nothing here flips.
#include "gpu/gl_internal.h"

namespace virel {

GpuTexture::~GpuTexture() {
    if (name_) glDeleteTextures(1, &name_);
}

// Dimensions and format are copied; clearing only the name is enough for other's destructor to
// skip deletion.
GpuTexture::GpuTexture(GpuTexture&& other) noexcept
    : name_(other.name_), width_(other.width_), height_(other.height_), format_(other.format_) {
    other.name_ = 0;
}

GpuTexture& GpuTexture::operator=(GpuTexture&& other) noexcept {
    if (this != &other) {
        if (name_) glDeleteTextures(1, &name_);
        name_ = other.name_;
        width_ = other.width_;
        height_ = other.height_;
        format_ = other.format_;
        other.name_ = 0;
    }
    return *this;
}

int GpuTexture::maxSide() {
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    return maxSize;
}

// Returns an invalid texture for non-positive or over-limit sizes, and for any format other than
// RGBA8, RGBA16F or R8.
GpuTexture GpuTexture::create(int width, int height, TexFormat format) {
    GpuTexture t;
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    if (width <= 0 || height <= 0 || width > maxSize || height > maxSize) return t;
    if (format != TexFormat::RGBA8 && format != TexFormat::RGBA16F && format != TexFormat::R8) return t;
    // Drains errors left by earlier calls so the check after glTexImage2D sees only errors from
    // this allocation.
    while (glGetError() != GL_NO_ERROR) {
    }
    const GlFormat f = glFormatOf(format);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // A single mip level with linear filtering makes the texture complete without mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f.internal), width, height, 0, f.format, f.type, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return t;
    }
    t.name_ = name;
    t.width_ = width;
    t.height_ = height;
    t.format_ = format;
    return t;
}

// Textures are deleted before the framebuffer used for reads and clears.
TextureStore::~TextureStore() {
    textures_.clear();
    if (readFbo_) glDeleteFramebuffers(1, &readFbo_);
}

// Attaches the texture to the shared framebuffer as the draw target, clears it to opaque black,
// then detaches it. The framebuffer is created on first use.
void TextureStore::clear(const GpuTexture& texture) {
    if (!readFbo_) glGenFramebuffers(1, &readFbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, readFbo_);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.name_, 0);
    const GLfloat black[4] = {0, 0, 0, 1};
    glClearBufferfv(GL_COLOR, 0, black);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
}

// glTexImage2D with no data leaves the contents undefined, so a new texture is cleared to opaque
// black before it gets a handle.
uint32_t TextureStore::make(int width, int height, TexFormat format) {
    GpuTexture t = GpuTexture::create(width, height, format);
    if (!t.valid()) return 0;
    clear(t);
    return adopt(std::move(t));
}

// A handle is the slot index + 1, so 0 means none. Slots are only appended and never reused: after
// handles 1 and 2, release(1) followed by adopt returns 3.
uint32_t TextureStore::adopt(GpuTexture texture) {
    if (!texture.valid()) return 0;
    textures_.push_back(std::move(texture));
    return static_cast<uint32_t>(textures_.size());
}

// Returns null for 0, for out-of-range handles and for released handles alike.
const GpuTexture* TextureStore::get(uint32_t handle) const {
    if (handle == 0 || handle > textures_.size()) return nullptr;
    const GpuTexture& t = textures_[handle - 1];
    return t.valid() ? &t : nullptr;
}

// Deletes the GL texture but keeps the empty slot, so later handles keep their indices.
void TextureStore::release(uint32_t handle) {
    if (get(handle)) textures_[handle - 1] = GpuTexture{};
}

size_t TextureStore::liveCount() const {
    size_t n = 0;
    for (const GpuTexture& t : textures_) n += t.valid() ? 1 : 0;
    return n;
}

Frame TextureStore::frame(uint32_t handle) const {
    const GpuTexture* t = get(handle);
    if (!t) return Frame{};
    return Frame{handle, t->format(), t->width(), t->height()};
}

// Puts a new texture under a live handle; the move assignment deletes the old one.
bool TextureStore::replace(uint32_t handle, GpuTexture texture) {
    if (!get(handle) || !texture.valid()) return false;
    textures_[handle - 1] = std::move(texture);
    return true;
}

// bytes must equal width * height * pixelBytes exactly, as in tightly packed rows. Alignment 1
// stops GL from expecting padded rows: an R8 texture 3 wide has 3-byte rows, not 4.
bool TextureStore::upload(uint32_t handle, const void* pixels, size_t bytes) {
    const GpuTexture* t = get(handle);
    if (!t || !pixels) return false;
    const GlFormat f = glFormatOf(t->format());
    if (bytes != static_cast<size_t>(t->width()) * static_cast<size_t>(t->height()) * f.pixelBytes) return false;
    glBindTexture(GL_TEXTURE_2D, t->name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t->width(), t->height(), f.format, f.type, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

// Takes four floats per pixel whatever the texture's format, and GL converts them. Each row is 16
// * width bytes, so alignment 4 always holds.
bool TextureStore::uploadFloats(uint32_t handle, const float* rgba, size_t floatCount) {
    const GpuTexture* t = get(handle);
    if (!t || !rgba) return false;
    if (floatCount != static_cast<size_t>(t->width()) * static_cast<size_t>(t->height()) * 4) return false;
    glBindTexture(GL_TEXTURE_2D, t->name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t->width(), t->height(), GL_RGBA, GL_FLOAT, rgba);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

// Sets up tightly packed reads of the texture; callers detach it from the framebuffer afterwards.
bool TextureStore::bindForRead(uint32_t handle) const {
    const GpuTexture* t = get(handle);
    if (!t) return false;
    if (!readFbo_) glGenFramebuffers(1, &readFbo_);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFbo_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->name_, 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    return true;
}

// out is resized to width * height * 4 bytes, and the texture is detached after the read.
bool TextureStore::readRGBA8(uint32_t handle, std::vector<uint8_t>& out) const {
    if (!bindForRead(handle)) return false;
    const GpuTexture* t = get(handle);
    out.resize(static_cast<size_t>(t->width()) * static_cast<size_t>(t->height()) * 4);
    glReadPixels(0, 0, t->width(), t->height(), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    return true;
}

// Same as readRGBA8 but with four floats per pixel, so RGBA16F contents come back without 8-bit
// rounding.
bool TextureStore::readFloats(uint32_t handle, std::vector<float>& out) const {
    if (!bindForRead(handle)) return false;
    const GpuTexture* t = get(handle);
    out.resize(static_cast<size_t>(t->width()) * static_cast<size_t>(t->height()) * 4);
    glReadPixels(0, 0, t->width(), t->height(), GL_RGBA, GL_FLOAT, out.data());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    return true;
}

}  // namespace virel
