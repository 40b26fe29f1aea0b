// Probes and thumbnails of clip files, with the same guarded opening as playback.
#include <turbojpeg.h>

#include <cmath>
#include <vector>

#include "sources/media_file.h"
#include "sources/media_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace virel {

namespace {

// A probe reads the headers only; a thumbnail decodes from the key frame before its time
// until it reaches it, never more than this many pictures.
constexpr int64_t kProbeBytes = 2'000'000;
constexpr int kThumbMaxPictures = 250;

// Displayed size of a picture: the stored width scaled by the sample aspect, swapped for
// quarter-turn rotations.
struct Display {
    int width = 0, height = 0;
    double sampleAspect = 1;
};

Display displayOf(const MediaFile& f, int w, int h, AVRational sar) {
    Display d;
    // An unknown sample aspect (0/1, or any non-positive part) counts as square pixels.
    d.sampleAspect = sar.num > 0 && sar.den > 0 ? static_cast<double>(sar.num) / sar.den : 1.0;
    if (!std::isfinite(d.sampleAspect) || d.sampleAspect <= 0) d.sampleAspect = 1;
    // Example: 720x576 with sample aspect 16/15 shows as 768x576, and at rotation 90 or 270 it
    // becomes 576x768.
    d.width = static_cast<int>(std::lround(w * d.sampleAspect));
    d.height = h;
    if (f.rotation() == 90 || f.rotation() == 270) std::swap(d.width, d.height);
    return d;
}

}  // namespace

bool virelProbeClip(const std::string& file, ClipInfo& info) {
    std::string error;
    auto f = MediaFile::open(file, kProbeBytes, error);
    if (!f) return false;
    // open succeeds only with a video stream chosen, so stream() is not null here.
    const AVCodecParameters* par = f->stream()->codecpar;
    // Only the decoder's existence is checked and nothing is decoded, so a probe costs at most the
    // header reads bounded by kProbeBytes.
    if (par->width <= 0 || par->height <= 0 || par->width > kMaxClipSide || par->height > kMaxClipSide ||
        !avcodec_find_decoder(par->codec_id))
        return false;
    const AVRational sar = av_guess_sample_aspect_ratio(f->format(), f->stream(), nullptr);
    const Display d = displayOf(*f, par->width, par->height, sar);
    info.width = d.width;
    info.height = d.height;
    info.sampleAspect = d.sampleAspect;
    info.rotation = f->rotation();
    info.duration = f->durationSeconds();
    // False when rounding the aspect leaves no width.
    return info.width > 0 && info.height > 0;
}

std::string virelClipThumbnail(const std::string& file, int maxWidth) {
    std::string error;
    auto f = MediaFile::open(file, kProbeBytes, error);
    // error is discarded; a thumbnail reports failure only as an empty string.
    if (!f || maxWidth < 1) return {};
    AVCodecContext* codec = f->openDecoder(2, error);
    if (!codec) return {};
    AVStream* s = f->stream();
    // The target is a tenth of the clip, so a 60-second clip is taken at 6 seconds. An unknown
    // duration means the first picture.
    const double at = f->durationSeconds() > 0 ? 0.1 * f->durationSeconds() : 0;
    const AVRational tb = s->time_base;
    // The target is converted to stream time-base units and shifted by the stream start: 6 s with
    // start 0 in 1/90000 is 540000. BACKWARD lands on a key frame at or before it, and decoding
    // runs forward from there.
    if (at > 0)
        av_seek_frame(f->format(), s->index, static_cast<int64_t>((at + f->startSeconds()) * tb.den / tb.num),
                      AVSEEK_FLAG_BACKWARD);

    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* chosen = av_frame_alloc();
    bool got = false, inputDone = false;
    int pictures = 0;
    // The loop ends on the wanted picture, on the picture bound, or when the decoder is drained.
    while (pkt && frame && chosen && !got && pictures < kThumbMaxPictures) {
        if (!inputDone) {
            const int rc = av_read_frame(f->format(), pkt);
            if (rc < 0) {
                inputDone = true;
                // A null packet puts the decoder into drain mode, so it returns its buffered
                // pictures.
                avcodec_send_packet(codec, nullptr);
            } else {
                // Packets of other streams never reach the decoder.
                if (pkt->stream_index == s->index) avcodec_send_packet(codec, pkt);
                av_packet_unref(pkt);
            }
        }
        bool any = false;
        while (!got && avcodec_receive_frame(codec, frame) == 0) {
            any = true;
            ++pictures;
            // chosen always holds the latest picture, so a picture remains even if the target is
            // never reached.
            av_frame_unref(chosen);
            av_frame_move_ref(chosen, frame);
            // Timestamps are made relative to the stream start, like at. A picture with no
            // timestamp is taken as being at the target.
            const double pts = chosen->best_effort_timestamp == AV_NOPTS_VALUE
                                   ? at
                                   : static_cast<double>(chosen->best_effort_timestamp) * tb.num / tb.den - f->startSeconds();
            // A millisecond of slack keeps time-base rounding from skipping the picture that sits
            // exactly at the target.
            if (pts + 1e-3 >= at) got = true;
        }
        // Input is done and nothing more came out, so the decoder is drained.
        if (inputDone && !any) break;
    }
    // Past the end or past the bound, the last picture decoded serves.
    if (!got && chosen && chosen->width > 0) got = true;

    std::string jpeg;
    if (got && chosen->width > 0 && chosen->height > 0) {
        const AVRational sar = av_guess_sample_aspect_ratio(f->format(), s, chosen);
        const Display d = displayOf(*f, chosen->width, chosen->height, sar);
        const int outW = std::min(maxWidth, d.width);
        // The height follows the display aspect: a 1080x1920 display at maxWidth 320 gives outW
        // 320 and outH lround(320*1920/1080) = 569.
        const int outH = std::max(1, static_cast<int>(std::lround(static_cast<double>(outW) * d.height / d.width)));
        const bool sideways = f->rotation() == 90 || f->rotation() == 270;
        // The scaler works on the stored picture. At 90 or 270 it scales to the swapped size
        // (569x320 in the example), and the loop below turns the result upright.
        const int scaleW = sideways ? outH : outW, scaleH = sideways ? outW : outH;
        SwsContext* sws = sws_getContext(chosen->width, chosen->height, static_cast<AVPixelFormat>(chosen->format),
                                         scaleW, scaleH, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        std::vector<uint8_t> scaled(static_cast<size_t>(scaleW) * scaleH * 4);
        uint8_t* planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
        int strides[4] = {scaleW * 4, 0, 0, 0};
        // sws_scale returns the number of output rows written; anything but the full height leaves
        // jpeg empty.
        if (sws && sws_scale(sws, chosen->data, chosen->linesize, 0, chosen->height, planes, strides) == scaleH) {
            std::vector<uint8_t> upright(scaled.size());
            const auto* src = reinterpret_cast<const uint32_t*>(scaled.data());
            auto* dst = reinterpret_cast<uint32_t*>(upright.data());
            for (int y = 0; y < scaleH; ++y) {
                for (int x = 0; x < scaleW; ++x) {
                    const uint32_t p = src[static_cast<size_t>(y) * scaleW + x];
                    switch (f->rotation()) {
                    // At rotation 90, source row y becomes destination column scaleH-1-y, and
                    // destination rows are scaleH pixels wide, which equals outW.
                    case 90: dst[static_cast<size_t>(x) * scaleH + (scaleH - 1 - y)] = p; break;
                    case 270: dst[static_cast<size_t>(scaleW - 1 - x) * scaleH + y] = p; break;
                    case 180: dst[static_cast<size_t>(scaleH - 1 - y) * scaleW + (scaleW - 1 - x)] = p; break;
                    default: dst[static_cast<size_t>(y) * scaleW + x] = p;
                    }
                }
            }
            tjhandle tj = tjInitCompress();
            unsigned char* out = nullptr;
            unsigned long size = 0;
            // Pitch 0 means rows of outW*4 bytes, matching upright. Chroma is 4:2:0 at quality 70,
            // and the buffer turbojpeg allocates is copied into jpeg.
            if (tj && tjCompress2(tj, upright.data(), outW, 0, outH, TJPF_RGBA, &out, &size, TJSAMP_420, 70, 0) == 0)
                jpeg.assign(reinterpret_cast<const char*>(out), size);
            tjFree(out);
            if (tj) tjDestroy(tj);
        }
        sws_freeContext(sws);
    }
    av_frame_free(&chosen);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&codec);
    return jpeg;
}

}  // namespace virel
