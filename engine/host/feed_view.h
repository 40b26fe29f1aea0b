#pragma once
// FeedView: the frame side of a channel's feed. The newest decoded picture is uploaded into a
// texture of the view's own (one handle for the view's life; its texture is replaced when the
// picture's size changes), which the ingest step draws like any source picture.
//
// Frame thread only. The upload copies the picture before show() returns, so the decoded
// buffer goes back to the feed's pool as soon as the caller lets go of the image; no GPU work
// reads it later.
#include <cstdint>
#include <memory>

#include "sources/feed_decoder.h"
#include "sources/feed_source.h"

namespace virel {

class TextureStore;

class FeedView {
public:
    explicit FeedView(TextureStore& store) : store_(store) {}

    // Makes the picture the view's current texture. False (the previous texture kept) when the
    // image has no pixels or a texture of its size cannot be made.
    bool show(const FeedImage& image);
    // 0 before the first picture.
    uint32_t texture() const { return handle_; }

private:
    TextureStore& store_;
    uint32_t handle_ = 0;
    int width_ = 0, height_ = 0;
};

// One channel's feed: its decoder, its source and its view. Declared in this order so that the
// source (whose decode thread calls the decoder) is destroyed, joining its threads, before the
// decoder. All null when the engine has no feed on that channel.
struct FeedChannel {
    std::unique_ptr<FeedJpegDecoder> decoder;
    std::unique_ptr<FeedSource> source;
    std::unique_ptr<FeedView> view;
};

}  // namespace virel
