/*
 * Builds each channel's feed decoder, source and view inside the renderer, lets the protocol
 * thread choose or release a feed, and lets the frame thread pull the newest picture into the
 * view's texture. Until makeFeeds runs the entries are null, so the other calls fail, do nothing
 * or return 0.
 */
#include "host/feed_channels.h"

#include <algorithm>

#include "host/renderer.h"

namespace virel {

FeedLinkHost feedLinkHost(const AudioLink& link) {
    FeedLinkHost out;
    const uint8_t kind = link.core.engineKind.load();
    const uint8_t state = link.core.linkState.load();
    out.ok = (kind == kEngineOnka || kind == kEngineOnka2) && (state == kLinkUp || state == kLinkStalled);
    out.host = link.host();
    return out;
}

void makeFeeds(Renderer& r, std::function<FeedLinkHost()> linkHost) {
    FeedDecodeLimits limits;
    const int glMax = GpuTexture::maxSide();
    // A GL limit of 4096 lowers the side to 4096, a larger limit leaves the default, and 0 from a
    // failed query keeps the default.
    limits.maxSide = std::min(glMax > 0 ? glMax : limits.maxSide, limits.maxSide);
    for (int c = 0; c < kChannels; ++c) {
        FeedChannel& f = r.feeds[c];
        f.decoder = std::make_unique<FeedJpegDecoder>(limits);
        f.source = std::make_unique<FeedSource>(c);
        f.view = std::make_unique<FeedView>(r.gpu->textures());
        FeedEnv env;
        FeedJpegDecoder* decoder = f.decoder.get();
        // The raw decoder pointer stays valid because FeedChannel destroys the source before the
        // decoder.
        env.decode = [decoder](const uint8_t* bytes, size_t length, FeedImage& out, std::string& error) {
            return decoder->decode(bytes, length, out, error);
        };
        env.linkHost = linkHost;
        f.source->setEnv(std::move(env));
    }
}

bool openFeed(Renderer& r, int channel, const LiveRequest& request, std::string& error) {
    if (channel < 0 || channel >= kChannels || !r.feeds[channel].source) {
        error = "no feed on this channel";
        return false;
    }
    FeedSource* feed = r.feeds[channel].source.get();
    if (!feed->choose(request, error)) return false;
    // Stored only after choose succeeds, so a rejected request never becomes pending.
    r.pendingSource[channel].store(feed);
    return true;
}

void releaseFeed(Renderer& r, int channel) {
    if (channel >= 0 && channel < kChannels && r.feeds[channel].source) r.feeds[channel].source->release();
}

// channel is not range-checked and must be 0..kChannels-1. barStamp is written whenever an image
// was taken, even if show failed.
uint32_t acquireFeed(Renderer& r, int channel, bool& fresh, bool& changed, double& barStamp) {
    FeedChannel& f = r.feeds[channel];
    fresh = false;
    changed = false;
    if (!f.source || !f.view) return 0;
    if (std::unique_ptr<FeedImage> image = f.source->takeNewest()) {
        fresh = f.view->show(*image);
        barStamp = image->barStamp;
    }
    changed = f.source->takeGeometryChanged();
    return f.view->texture();
}

}  // namespace virel
