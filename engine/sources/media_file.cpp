/*
 * Opens one local regular file as demuxer input, opens a bounded decoder for its best video
 * stream, and holds the UTF-8, atomic-write and small-read helpers the clip code shares.
 * MediaFile::open checks the path, then opens and fstats the descriptor itself. It feeds the
 * descriptor to the demuxer through a custom read/seek context whose opaque pointer is the
 * object's own fd_, so the object must outlive every demuxer call. Start, duration and rotation
 * are computed once in open. openDecoder may be called afterwards any number of times, and each
 * returned context belongs to the caller.
 */
#include "sources/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace virel {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// Read callback for the custom stream: it retries reads interrupted by signals, reports end of
// file as AVERROR_EOF and reports any other failure as the negated errno the library expects.
int readPacket(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// AVSEEK_SIZE asks for the total size instead of a move. AVSEEK_FORCE means nothing to lseek, so
// it is masked off before whence is passed through.
int64_t seekStream(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st{};
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Every nested open a demuxer asks for (playlists, references, image sequences) is refused.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The library's own lines would interleave with the engine's on standard error, once per damaged
// packet of a broken file; the engine reports failures itself. With VIREL_CLIP_DEBUG set they
// are kept, as "[clip] " lines, down to warnings.
void clipLog(void*, int level, const char* format, va_list args) {
    // Higher levels are more verbose, so this keeps warnings, errors and anything more severe.
    if (level > AV_LOG_WARNING) return;
    char line[kLogLineMax];
    std::vsnprintf(line, sizeof line, format, args);
    logLine(LogStream::Err, "[clip] %s", line);
}

void quietLibrary() {
    static std::once_flag once;
    // call_once makes the choice once even when several threads open clips at the same time, and
    // the environment is read only then.
    std::call_once(once, [] {
        if (std::getenv("VIREL_CLIP_DEBUG"))
            av_log_set_callback(clipLog);
        else
            av_log_set_level(AV_LOG_QUIET);
    });
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Example: ts 180000 in a 1/90000 time base gives 2.0 seconds; the product is formed in double.
double seconds(int64_t ts, AVRational tb) {
    return static_cast<double>(ts) * tb.num / static_cast<double>(tb.den);
}

}  // namespace

// pb is saved first because avformat_close_input nulls fmt_. With AVFMT_FLAG_CUSTOM_IO the
// caller's context and its current buffer are left to be freed here.
MediaFile::~MediaFile() {
    if (fmt_) {
        AVIOContext* io = fmt_->pb;
        avformat_close_input(&fmt_);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
    if (fd_ >= 0) ::close(fd_);
}

AVStream* MediaFile::stream() const { return video_ >= 0 ? fmt_->streams[video_] : nullptr; }

std::unique_ptr<MediaFile> MediaFile::open(const std::string& path, int64_t probeBytes, std::string& error) {
    if (path.find('\0') != std::string::npos || path.empty()) {
        error = "cannot read " + path;
        return nullptr;
    }
    if (!isValidUtf8(path)) {
        error = "path is not valid UTF-8";
        return nullptr;
    }
    quietLibrary();
    // Heap-allocated so that &f->fd_, handed to the demuxer as its opaque pointer, stays at one
    // address. Early returns after this rely on the destructor to close the descriptor.
    std::unique_ptr<MediaFile> f(new MediaFile());
    // Non-blocking so that a FIFO or a device cannot hang the thread before fstat refuses it.
    f->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    // Only regular files pass. A failed open, a FIFO, a device or a directory all give the same
    // "cannot read" message.
    if (f->fd_ < 0 || ::fstat(f->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read " + path;
        return nullptr;
    }
    ::fcntl(f->fd_, F_SETFL, ::fcntl(f->fd_, F_GETFL) & ~O_NONBLOCK);

    f->fmt_ = avformat_alloc_context();
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    // Read-only context (write flag 0, no write callback). If the buffer allocation failed, no
    // context is made and the buffer is released below.
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 0, &f->fd_, readPacket, nullptr, seekStream) : nullptr;
    if (!f->fmt_ || !io) {
        if (io) avio_context_free(&io);
        av_free(buffer);
        error = "out of memory opening " + path;
        return nullptr;
    }
    // The custom-I/O flag keeps avformat_close_input from freeing this context, which is why the
    // destructor does.
    f->fmt_->pb = io;
    f->fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Any nested input a demuxer asks for fails with EPERM, and the whitelist below limits
    // protocols to file.
    f->fmt_->io_open = refuseOpen;
    // Caps how many bytes stream detection reads, so probing a large or damaged file stays
    // bounded.
    f->fmt_->probesize = probeBytes;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + path;
    const int rc = avformat_open_input(&f->fmt_, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        // avformat_open_input frees the context on failure but not a caller's stream.
        f->fmt_ = nullptr;
        av_freep(&io->buffer);
        avio_context_free(&io);
        error = "cannot open " + path + ": " + avError(rc);
        return nullptr;
    }
    // On this failure the returned null destroys f, whose destructor closes the demuxer, frees the
    // I/O context and closes the descriptor.
    if (avformat_find_stream_info(f->fmt_, nullptr) < 0) {
        error = "cannot read the streams of " + path;
        return nullptr;
    }
    // Negative codes such as "stream not found" are reset to -1, which stream() reads as no
    // stream.
    f->video_ = av_find_best_stream(f->fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (f->video_ < 0) {
        f->video_ = -1;
        error = "no video in " + path;
        return nullptr;
    }
    AVStream* s = f->stream();
    if (s->start_time != AV_NOPTS_VALUE) f->start_ = seconds(s->start_time, s->time_base);
    double d = 0;
    // The stream's own duration is preferred. The container's is in AV_TIME_BASE units
    // (microseconds), so 5000000 gives 5.0 seconds.
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
        d = seconds(s->duration, s->time_base);
    else if (f->fmt_->duration != AV_NOPTS_VALUE && f->fmt_->duration > 0)
        d = static_cast<double>(f->fmt_->duration) / AV_TIME_BASE;
    f->duration_ = std::isfinite(d) && d > 0 ? d : 0;
    // The matrix gives a counter-clockwise angle, which is negated, rounded to a quarter turn and
    // folded into 0..359. Example: 90 gives cw -90, and ((-90 % 360) + 360) % 360 = 270.
    if (const auto* m = reinterpret_cast<const int32_t*>(av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
        const double ccw = av_display_rotation_get(m);
        if (std::isfinite(ccw)) {
            const long cw = std::lround(-ccw / 90.0) * 90;
            f->rotation_ = static_cast<int>(((cw % 360) + 360) % 360);
        }
    }
    return f;
}

AVCodecContext* MediaFile::openDecoder(int threads, std::string& error) const {
    const AVStream* s = stream();
    if (!s) {
        error = "no video stream";
        return nullptr;
    }
    const AVCodecParameters* par = s->codecpar;
    // The side check runs before anything is allocated. max_pixels below also bounds the area, so
    // an 8192x8192 picture passes here but has more pixels than that bound allows.
    if (par->width > kMaxClipSide || par->height > kMaxClipSide) {
        error = "picture too large (" + std::to_string(par->width) + "x" + std::to_string(par->height) + ")";
        return nullptr;
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        error = "no decoder for this video";
        return nullptr;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c || avcodec_parameters_to_context(c, par) < 0) {
        avcodec_free_context(&c);
        error = "cannot set up the decoder";
        return nullptr;
    }
    // Lets the decoder interpret packet timestamps in the stream's time base.
    c->pkt_timebase = s->time_base;
    c->thread_count = threads;
    av_opt_set_int(c, "max_pixels", kMaxClipPixels, 0);
    // On success the caller owns the context and frees it with avcodec_free_context.
    const int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
        avcodec_free_context(&c);
        error = "cannot open the decoder: " + avError(rc);
        return nullptr;
    }
    return c;
}

// Accepts strict UTF-8 only: each lead byte fixes how many continuation bytes follow, and the
// decoded value must be in shortest form and a real scalar value. Empty text is valid.
bool isValidUtf8(std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
        const auto b = static_cast<unsigned char>(t[i]);
        int n = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 1, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, cp = b & 0x07;
        } else {
            // Rejects a stray continuation byte (10xxxxxx) and any lead byte of 0xF8 or above.
            return false;
        }
        // The last continuation byte sits at i + n and must lie inside the text, so a sequence cut
        // off at the end fails.
        if (i + static_cast<size_t>(n) >= t.size()) return false;
        for (int k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(t[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Example: C0 80 decodes to 0, below kMin[1] = 0x80, so it is overlong. ED A0 80 decodes
        // to 0xD800, which is a surrogate.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<size_t>(n) + 1;
    }
    return true;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned> tmpCounter{0};
    const size_t slash = path.rfind('/');
    // This is the folder to fsync after the rename: "show.json" gives ".", "/show.json" gives "/",
    // and "a/b/c" gives "a/b".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[48];
        // The pid separates processes and the shared atomic counter separates threads and calls.
        // O_EXCL never opens a name that already exists.
        std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u", static_cast<int>(::getpid()), static_cast<unsigned>(attempt) + tmpCounter.fetch_add(1));
        tmp = path + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a name collision is retried, up to 16 times; any other open error fails at once.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    // Resumes after short writes and EINTR. A zero-byte write counts as failure.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    // The data reaches the disk before the rename makes it visible under the real name.
    ok = ok && ::fsync(fd) == 0;
    // close is evaluated first, so the descriptor is released even after a failed write or fsync.
    ok = (::close(fd) == 0) && ok;
    // rename replaces the target in one step, so readers see either the old file or the new one.
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Makes the rename itself durable. Its failure is ignored because the new file is already in
    // place.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::string readSmallFile(const std::string& path, size_t maxBytes) {
    // Non-blocking so that a FIFO cannot hang the open; fstat then refuses anything that is not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st{};
    std::string out;
    // The size is checked before the string is allocated, so an oversized file costs no memory.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        // If the file shrank or a read failed, the bytes read so far are returned. An empty file
        // and a refused one both give "".
        out.resize(done);
    }
    ::close(fd);
    return out;
}

}  // namespace virel
