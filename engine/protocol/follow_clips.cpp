#include "protocol/follow_clips.h"

#include <mutex>

#include "matching/clip_chooser.h"
#include "protocol/encode.h"

namespace virel {

bool followSampleLoaded(Graph& graph, const ProtocolCtx& ctx, int channel, const std::string& path,
                        const std::string& uid, const SendFn& send, const std::string& meaning) {
    if (!ctx.chooser) return false;
    ctx.chooser->refresh();
    ctx.chooser->sampleLoaded(channel, path, uid, meaning);
    if (!send) return false;
    std::string event;
    {
        std::unique_lock<std::mutex> lock;
        if (ctx.rackMutex) lock = std::unique_lock<std::mutex>(*ctx.rackMutex);
        for (int f = 0; f < kChannels; ++f) {
            if (graph.follow[f].audio == channel) {
                event = encodeClipMatchesEvent(ctx);
                break;
            }
        }
    }
    if (!event.empty()) send(event);
    return false;
}

}  // namespace virel
