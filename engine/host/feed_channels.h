#pragma once
// The feed sources of both channels as the engine uses them: made at start-up, chosen by the
// protocol's switch-to-feed hook, ingested and announced by the frame loop.
#include <functional>
#include <string>

#include "sources/feed_wire.h"
#include "sources/source.h"

namespace virel {

struct Renderer;
class AudioLink;

// Where a feed's endpoint "auto" points: the audio link's host while an instrument that serves
// feeds (an Onka) is up or stalled on the link; otherwise not ok (this machine).
FeedLinkHost feedLinkHost(const AudioLink& link);

// Start-up, frame thread (the GL context is current): a decoder, a source and a view for each
// channel. The decoder's side limit is the GL texture limit (at most 8192); linkHost is where
// the endpoint "auto" points (empty: this machine).
void makeFeeds(Renderer& r, std::function<FeedLinkHost()> linkHost);

// Protocol thread. Asks channel's feed to choose the request; on success the feed becomes the
// channel's pending source. False with the feed's message, or "no feed on this channel".
bool openFeed(Renderer& r, int channel, const LiveRequest& request, std::string& error);

// Protocol thread. Stops channel's feed (closing the peer's connection); its last picture and
// state stay for a later choose.
void releaseFeed(Renderer& r, int channel);

// Frame thread: the newest picture of channel's feed into its view. Returns the view's texture
// (0 before any picture); fresh tells whether a new picture was shown this frame (barStamp is
// then its musical position) and changed whether the picture's size or fit changed since the
// last call.
uint32_t acquireFeed(Renderer& r, int channel, bool& fresh, bool& changed, double& barStamp);

}  // namespace virel
