/*
 * Decodes the video stream of a media file on a worker thread into RGBA pictures, queued for a
 * consumer that follows a playback clock. open sets up the file and decoder and starts run. The
 * consumer calls seek to start a new generation, setClock to keep the clock current, and peek and
 * pop to take pictures; drained and failed report the end of the stream or a fatal error. run and
 * push share one mutex and condition variable: run seeks on each new generation, drops pictures
 * before the target or behind the clock, converts the rest, and push blocks while the queue is
 * full. Running backwards, run seeks to each picture in turn.
 */
#include "sources/clip_decoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace virel {

namespace {

// Pictures before a seek target, or already overtaken by the clock, are dropped without being
// converted; but never this many in a row, so a decoder slower than the clock still shows some.
constexpr int kMaxLateSkips = 8;
constexpr int64_t kDecodeProbeBytes = 5'000'000;

int swsSpaceOf(const AVFrame* f) {
    switch (f->colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        // Untagged: high-definition pictures are BT.709, standard-definition BT.601.
        return f->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// The YUVJ formats carry full-range samples even when the range tag is unset.
bool fullRange(const AVFrame* f) {
    if (f->color_range == AVCOL_RANGE_JPEG) return true;
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
        return true;
    default:
        return false;
    }
}

// Turns an RGBA picture clockwise by 90, 180 or 270 degrees.
void rotate(const uint8_t* src, int w, int h, int degrees, uint8_t* dst) {
    // Each RGBA pixel is moved as one 32-bit word. dst must hold w × h pixels, and for 90 or 270
    // degrees it is h wide and w tall.
    const auto* s = reinterpret_cast<const uint32_t*>(src);
    auto* d = reinterpret_cast<uint32_t*>(dst);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t p = s[static_cast<size_t>(y) * w + x];
            // At 90 degrees, source (x, y) goes to row x, column h − 1 − y. With w = 2 and h = 3,
            // the top-left pixel lands at the top-right of the 3-wide output. Any angle other than
            // 90 or 270 is drawn as 180.
            if (degrees == 90)
                d[static_cast<size_t>(x) * h + (h - 1 - y)] = p;
            else if (degrees == 270)
                d[static_cast<size_t>(w - 1 - x) * h + y] = p;
            else
                d[static_cast<size_t>(h - 1 - y) * w + (w - 1 - x)] = p;
        }
    }
}

}  // namespace

std::shared_ptr<ClipFrame> FramePool::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty pool allocates a new frame; otherwise a returned one is reused.
    if (free_.empty()) return std::make_shared<ClipFrame>();
    auto f = std::move(free_.back());
    free_.pop_back();
    return f;
}

void FramePool::give(std::shared_ptr<ClipFrame> frame) {
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // At most six frames are kept; further ones are released when the last reference goes.
    if (free_.size() < 6) free_.push_back(std::move(frame));
}

std::unique_ptr<ClipDecoder> ClipDecoder::open(const std::string& path, const ClipDecoderOptions& options,
                                               std::string& error) {
    std::unique_ptr<ClipDecoder> d(new ClipDecoder());
    d->options_ = options;
    d->file_ = MediaFile::open(path, kDecodeProbeBytes, error);
    if (!d->file_) return nullptr;
    d->codec_ = d->file_->openDecoder(options.threads, error);
    if (!d->codec_) return nullptr;
    const AVStream* s = d->file_->stream();
    d->duration_ = d->file_->durationSeconds();
    d->rotation_ = d->file_->rotation();
    const AVRational rate = av_guess_frame_rate(d->file_->format(), const_cast<AVStream*>(s), nullptr);
    // The frame interval is the inverse of the guessed rate: 30000/1001 fps gives about 0.0334 s.
    // Values outside 0.001..10 s keep the existing interval.
    if (rate.num > 0 && rate.den > 0) {
        const double fs = static_cast<double>(rate.den) / rate.num;
        if (std::isfinite(fs) && fs > 0.001 && fs < 10) d->frameSeconds_ = fs;
    }
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(s->codecpar->codec_id))
        d->intraOnly_ = (desc->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    // The thread starts only after every field it reads is set. The raw pointer stays valid
    // because the destructor joins the thread.
    d->thread_ = std::thread([raw = d.get()] { raw->run(); });
    return d;
}

ClipDecoder::~ClipDecoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under the mutex so the waits in run and push cannot miss it.
        stop_ = true;
    }
    wake_.notify_all();
    // The thread is joined before the swscale and codec contexts it uses are freed.
    if (thread_.joinable()) thread_.join();
    sws_freeContext(sws_);
    avcodec_free_context(&codec_);
}

uint64_t ClipDecoder::seek(double seconds, double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Negative or non-finite targets become 0, and a non-finite rate becomes 0.
    seekTarget_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    clockPosition_ = seekTarget_;
    clockRate_ = std::isfinite(rate) ? rate : 0;
    // The new generation makes run seek and makes push refuse pictures decoded for the old one.
    // The queue is emptied so no stale picture is shown, and the returned number lets the caller
    // match ClipFrame::generation.
    generation_ += 1;
    queue_.clear();
    atEnd_ = false;
    wake_.notify_all();
    return generation_;
}

void ClipDecoder::setClock(double position, double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a change of sign wakes the waiters, since the wait conditions in run and push test
    // clockRate_ < 0; plain position updates are read on run's next pass.
    const bool turned = (rate < 0) != (clockRate_ < 0);
    clockPosition_ = position;
    clockRate_ = rate;
    if (turned) wake_.notify_all();
}

std::shared_ptr<ClipFrame> ClipDecoder::peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() ? nullptr : queue_.front();
}

std::shared_ptr<ClipFrame> ClipDecoder::pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return nullptr;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    // Wakes a push that was blocked on a full queue.
    wake_.notify_all();
    return f;
}

bool ClipDecoder::drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    // End of stream only counts once run has taken up the latest seek and the queue is empty.
    return atEnd_ && handledGeneration_ == generation_ && queue_.empty();
}

bool ClipDecoder::failed(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ && error) *error = error_;
    return failed_;
}

void ClipDecoder::fail(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once failed_ is set, run's wait no longer wakes to decode; only a new seek or stop wakes it.
    failed_ = true;
    error_ = std::move(message);
}

bool ClipDecoder::push(std::shared_ptr<ClipFrame> frame, uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for room in the queue, a stop, a newer seek, or backward play. A picture from a
    // superseded generation is refused and dropped.
    wake_.wait(lock, [&] { return stop_ || generation_ != generation || queue_.size() < options_.queueFrames || clockRate_ < 0; });
    if (stop_ || generation_ != generation) return false;
    if (clockRate_ < 0) queue_.clear();  // backwards only the newest fetched picture matters
    queue_.push_back(std::move(frame));
    return true;
}

std::shared_ptr<ClipFrame> ClipDecoder::convert(const AVFrame* f, uint64_t generation) {
    const int w = f->width, h = f->height;
    // Pictures with no area or a side above kMaxClipSide are not converted.
    if (w <= 0 || h <= 0 || w > kMaxClipSide || h > kMaxClipSide) return nullptr;
    const int space = swsSpaceOf(f);
    const int range = fullRange(f) ? 1 : 0;
    // The conversion context is rebuilt only when size, pixel format, colour space or range
    // changes.
    if (!sws_ || w != swsW_ || h != swsH_ || f->format != swsFormat_ || space != swsSpace_ || range != swsRange_) {
        sws_freeContext(sws_);
        sws_ = sws_getContext(w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
        if (!sws_) return nullptr;
        // The source coefficients come from the picture's tag and range; the output is full range,
        // with brightness 0 and contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed
        // point.
        sws_setColorspaceDetails(sws_, sws_getCoefficients(space), range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
        swsW_ = w, swsH_ = h, swsFormat_ = f->format, swsSpace_ = space, swsRange_ = range;
    }
    auto out = pool_->take();
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    out->rgba.resize(bytes);
    uint8_t* target = out->rgba.data();
    // Rotated clips are converted into the scratch buffer first, then turned into the pooled
    // frame.
    if (rotation_ != 0) {
        unrotated_.resize(bytes);
        target = unrotated_.data();
    }
    uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
    int strides[4] = {w * 4, 0, 0, 0};
    if (sws_scale(sws_, f->data, f->linesize, 0, h, planes, strides) != h) return nullptr;

    AVRational sar = av_guess_sample_aspect_ratio(file_->format(), file_->stream(), const_cast<AVFrame*>(f));
    // Display aspect is pixel aspect × width / height. For 720×480 at 32:27 this is about 1.778.
    double pixel = sar.num > 0 && sar.den > 0 ? static_cast<double>(sar.num) / sar.den : 1.0;
    if (!std::isfinite(pixel) || pixel <= 0) pixel = 1.0;
    if (rotation_ == 90 || rotation_ == 270) {
        rotate(target, w, h, rotation_, out->rgba.data());
        out->width = h, out->height = w;
        // After a quarter turn the displayed width is the source height, so the aspect becomes h /
        // (w × pixel).
        out->aspect = static_cast<double>(h) / (w * pixel);
    } else {
        if (rotation_ == 180) rotate(target, w, h, 180, out->rgba.data());
        out->width = w, out->height = h;
        out->aspect = pixel * w / h;
    }
    out->generation = generation;
    return out;
}

void ClipDecoder::run() {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFormatContext* fmt = file_->format();
    AVStream* stream = file_->stream();
    const AVRational tb = stream->time_base;
    const double start = file_->startSeconds();
    auto toTs = [&](double seconds) {
        // Clip seconds become stream time-base units after adding the start time. At 1/90000 with
        // start 0, 2 s gives 180000. Non-finite results become 0, and values are clamped to ±9e18.
        const double ts = (seconds + start) * tb.den / tb.num;
        return std::isfinite(ts) ? static_cast<int64_t>(ts < -9e18 ? -9e18 : (ts > 9e18 ? 9e18 : ts)) : int64_t{0};
    };
    auto ptsOf = [&](const AVFrame* f) {
        const int64_t ts = f->best_effort_timestamp;
        // A picture without a timestamp is placed one interval after the previous one, or at 0 for
        // the first after a seek.
        if (ts == AV_NOPTS_VALUE) return lastPts_ < 0 ? 0.0 : lastPts_ + frameSeconds_;
        return static_cast<double>(ts) * tb.num / tb.den - start;
    };
    // Demuxers that seek by timestamp search (transport and program streams) land after the
    // key frame they looked for; back to the start, a byte seek to 0 is exact for them.
    const bool byteSeek = !(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) && (fmt->iformat->flags & AVFMT_TS_DISCONT);
    auto seekTo = [&](double seconds) {
        // Seeks to times under one frame interval use the byte seek.
        if (byteSeek && seconds < frameSeconds_)
            av_seek_frame(fmt, -1, 0, AVSEEK_FLAG_BYTE);
        else
            av_seek_frame(fmt, stream->index, toTs(seconds), AVSEEK_FLAG_BACKWARD);
        // Flushing keeps pictures from before the seek out of the decoder's output; lastPts_ −1
        // marks that nothing has been decoded since.
        avcodec_flush_buffers(codec_);
        lastPts_ = -1;
    };

    uint64_t generation = 0;
    double skipUntil = 0;
    int lateSkips = 0;
    bool inputDone = false;
    while (pkt && frame) {
        bool reverse = false;
        double clock = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wakes for stop or a new seek; otherwise only when there is work: not at the end, not
            // failed, and either room in the queue or backward play.
            wake_.wait(lock, [&] {
                return stop_ || generation_ != handledGeneration_ ||
                       (!atEnd_ && !failed_ && (clockRate_ < 0 || queue_.size() < options_.queueFrames));
            });
            if (stop_) break;
            if (generation_ != handledGeneration_) {
                const bool first = handledGeneration_ == 0;
                handledGeneration_ = generation = generation_;
                skipUntil = seekTarget_;
                lock.unlock();
                // A fresh demuxer stands at the start already.
                if (!(first && skipUntil <= 0)) seekTo(skipUntil);
                inputDone = false;
                lateSkips = 0;
                continue;
            }
            reverse = clockRate_ < 0;
            clock = clockPosition_;
        }

        if (reverse) {
            // Pictures backwards: seek to the picture under the clock and decode just it (only
            // intra-only streams play backwards, so each seek lands on the picture itself).
            if (lastPts_ >= 0 && clock >= lastPts_ && clock < lastPts_ + frameSeconds_) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(2));
                continue;
            }
            // Once the clock moves before the first picture, atEnd_ makes the wait above block
            // until a new seek.
            if (lastPts_ >= 0 && lastPts_ < frameSeconds_ * 0.5 && clock < lastPts_) {
                std::lock_guard<std::mutex> lock(mutex_);
                atEnd_ = true;  // the first picture is showing: nothing earlier to fetch
                continue;
            }
            seekTo(clock);
            bool got = false;
            while (!got) {
                // Packets are read until one picture comes out; at the end of input, a null packet
                // drains the decoder.
                const int rc = av_read_frame(fmt, pkt);
                if (rc < 0) {
                    avcodec_send_packet(codec_, nullptr);
                } else if (pkt->stream_index != stream->index) {
                    av_packet_unref(pkt);
                    continue;
                } else {
                    avcodec_send_packet(codec_, pkt);
                    av_packet_unref(pkt);
                }
                if (avcodec_receive_frame(codec_, frame) == 0) {
                    lastPts_ = ptsOf(frame);
                    if (auto out = convert(frame, generation)) {
                        out->pts = lastPts_;
                        push(std::move(out), generation);
                    }
                    av_frame_unref(frame);
                    got = true;
                } else if (rc < 0) {
                    break;
                }
            }
            if (!got) {
                // Nothing decodes at this time: hold, and let the clock move on.
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(5));
            }
            inputDone = false;
            continue;
        }

        int rc = 0;
        // Once the input is exhausted, only the pictures still inside the decoder are taken.
        if (!inputDone) {
            rc = av_read_frame(fmt, pkt);
            if (rc >= 0 && pkt->stream_index != stream->index) {
                av_packet_unref(pkt);
                continue;
            }
            if (rc < 0) {
                inputDone = true;
                avcodec_send_packet(codec_, nullptr);  // drain the pictures still inside
            } else {
                const int sent = avcodec_send_packet(codec_, pkt);
                av_packet_unref(pkt);
                if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                    // A damaged packet is skipped; anything else stops the clip.
                    if (sent != AVERROR(ENOMEM)) continue;
                    // Out of memory marks the clip failed and ends the thread; failed() then
                    // reports the message.
                    fail("decoder out of memory");
                    break;
                }
            }
        }
        bool sawFrame = false;
        double farSeek = -1;
        while (avcodec_receive_frame(codec_, frame) == 0) {
            sawFrame = true;
            const double pts = ptsOf(frame);
            lastPts_ = pts;
            // A picture is shown for one frame interval: the one whose interval holds the target
            // is the first kept.
            const bool beforeTarget = pts + frameSeconds_ <= skipUntil + 1e-6;
            // Late skips stop counting past kMaxLateSkips; the next picture is converted even if
            // late, and then the count restarts.
            const bool late = pts + frameSeconds_ <= clock && lateSkips < kMaxLateSkips;
            // Falling more than farBehind seconds behind, while the clock is still before the end
            // (or the duration is unknown), triggers one jump to the clock. The rest of this batch
            // is dropped.
            if (!beforeTarget && clock - pts > options_.farBehind && (duration_ <= 0 || clock < duration_) &&
                farSeek < 0)
                farSeek = clock;
            if (beforeTarget || late || farSeek >= 0) {
                if (!beforeTarget) ++lateSkips;
                av_frame_unref(frame);
                continue;
            }
            lateSkips = 0;
            auto out = convert(frame, generation);
            av_frame_unref(frame);
            if (!out) continue;
            out->pts = pts;
            // push fails only on stop or a newer seek; the remaining pictures belong to the old
            // generation.
            if (!push(std::move(out), generation)) break;
        }
        if (farSeek >= 0) {
            // Far behind the clock (a high rate, or a channel that showed a feed a while):
            // jump to where the clock is instead of decoding the whole way there.
            skipUntil = farSeek;
            seekTo(farSeek);
            inputDone = false;
            continue;
        }
        // Input exhausted and the decoder empty marks the end, unless a newer seek has arrived
        // meanwhile.
        if (inputDone && !sawFrame) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation_ == generation) atEnd_ = true;
        }
    }
    // Also reached when the packet or frame could not be allocated, since the loop then never
    // runs.
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

}  // namespace virel
