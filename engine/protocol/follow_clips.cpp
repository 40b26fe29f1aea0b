/*
 * Picks, loads and plays clips for the rack channels that follow an instrument channel.
 * followSampleLoaded runs when the instrument loads a sample. It updates the chooser, then walks
 * every rack channel whose follow record names that instrument channel, sends the "clipMatches"
 * event at most once, and hands each eligible channel to followChoose. followChoose asks the
 * chooser and then the media library for a clip, loads it, plays it and resets the channel's
 * anchor. The rack lock is held only while follow records are copied or written and while the
 * event is built; lookups, loads and sends happen outside it.
 */
#include "protocol/follow_clips.h"

#include <mutex>

#include "matching/clip_chooser.h"
#include "protocol/encode.h"

namespace virel {

// A live feed returns false before anything is read. The follow channel is copied under the lock
// because the chooser keys its ranking on it.
bool followChoose(Graph& graph, const ProtocolCtx& ctx, int f, const SendFn& send) {
    // The source is used outside the lock that guards the pointer: channel sources live as long
    // as the context, and a load racing a switch to a feed only readies the clip behind it.
    SourceControl* source = channelSource(ctx, f);
    if (!source || source->live()) return false;
    int channel;
    {
        const auto lock = lockRack(ctx);
        channel = graph.follow[f].audio;
    }
    // The identity of the clip now on screen is passed to both pickers.
    const std::string current = ctx.mediaRoot.identify(source->path());
    std::string clip = ctx.chooser ? ctx.chooser->pick(f, channel, current) : std::string();
    if (clip.empty() && ctx.media) clip = ctx.media->randomClip(current);
    if (clip.empty()) return false;
    std::string error;
    // A failed load returns before play, the anchor reset, the chooser's record and the message.
    if (!source->load(ctx.mediaRoot.resolve(clip), error)) return false;
    source->play();
    {
        const auto lock = lockRack(ctx);
        // An anchor of -1.0 is written only after playback has started, so the follower anchors
        // the new clip afresh.
        graph.follow[f].anchor = -1.0;
    }
    // The chooser records the clip only after it actually loaded.
    if (ctx.chooser) ctx.chooser->played(f, channel, clip);
    if (send) send(encodeSourceMessage(ctx, f));
    return true;
}

bool followSampleLoaded(Graph& graph, const ProtocolCtx& ctx, int channel, const std::string& path,
                        const std::string& uid, const SendFn& send, const std::string& meaning) {
    // With neither a chooser nor a media library there is nothing to rank or pick from.
    if (!ctx.chooser && !ctx.media) return false;
    if (ctx.chooser) {
        ctx.chooser->refresh();
        ctx.chooser->sampleLoaded(channel, path, uid, meaning);
    }
    bool announced = false, loaded = false;
    for (int f = 0; f < kChannels; ++f) {
        Graph::Follow follow;
        std::string event;
        {
            const auto lock = lockRack(ctx);
            follow = graph.follow[f];
            // The event is built inside the lock, once, for the first matching channel, and only
            // when there is a chooser and a sender. After it is sent, `announced` stops it from
            // being built again.
            if (follow.audio == channel && !announced && ctx.chooser && send) event = encodeClipMatchesEvent(ctx);
        }
        if (follow.audio != channel) continue;
        if (!event.empty()) {
            send(event);
            announced = true;
        }
        const SourceControl* source = channelSource(ctx, f);
        // followChoose is evaluated before `|| loaded`, so every eligible channel still gets its
        // clip after an earlier one succeeded.
        if (follow.clips && source && !source->live() && !(ctx.chooser && ctx.chooser->answered(f, channel)))
            loaded = followChoose(graph, ctx, f, send) || loaded;
    }
    return loaded;
}

}  // namespace virel
