#pragma once
// Opening clips for the demuxer, and the file helpers the clip code shares. Any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct SwsContext;
}

namespace virel {

// Decoded pictures larger than this are refused before a frame is allocated: the texture a
// picture is uploaded into is limited on every GPU, and 8K is the largest picture a show uses.
constexpr int kMaxClipSide = 8192;
constexpr int64_t kMaxClipPixels = int64_t{7680} * 4320;

// A demuxer over one local regular file. The file is opened by this code (O_NONBLOCK, then
// fstat) and handed to the demuxer as an already open stream; the demuxer may open nothing
// else (no other protocol, no nested playlist or reference), so no path or crafted file makes
// the engine touch the network or another file.
class MediaFile {
public:
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    // False and "cannot read " + path for anything but a readable regular file (a FIFO, a
    // device, a directory, a path with a NUL byte), "path is not valid UTF-8", or the
    // demuxer's complaint. probeBytes bounds how much the demuxer reads to find the streams.
    static std::unique_ptr<MediaFile> open(const std::string& path, int64_t probeBytes, std::string& error);

    AVFormatContext* format() const { return fmt_; }
    int videoStream() const { return video_; }
    AVStream* stream() const;
    // Stream start in seconds (0 when unknown): media time counts from here.
    double startSeconds() const { return start_; }
    // Duration in seconds, 0 when not a positive finite number.
    double durationSeconds() const { return duration_; }
    // Clockwise rotation of the stream's display matrix: 0, 90, 180 or 270.
    int rotation() const { return rotation_; }

    // A decoder for the video stream, bounded in picture size; threads 0 lets the decoder pick.
    // Null with a message when the codec is missing or refuses the stream.
    AVCodecContext* openDecoder(int threads, std::string& error) const;

private:
    MediaFile() = default;
    int fd_ = -1;
    AVFormatContext* fmt_ = nullptr;
    int video_ = -1;
    double start_ = 0;
    double duration_ = 0;
    int rotation_ = 0;
};

bool isValidUtf8(std::string_view text);

// Writes a file the way every file of the engine is replaced: a new temporary file in the same
// folder (O_CREAT|O_EXCL), flushed and fsync'd, renamed over the old one, folder fsync'd.
// False on any failure, with the previous file intact and no temporary left behind.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

// The whole file, or empty when it cannot be opened as a regular file or exceeds maxBytes.
std::string readSmallFile(const std::string& path, size_t maxBytes);

}  // namespace virel
