// The audio link's grain and output callbacks into the scope feed.
#include "host/scope_link.h"

#include <algorithm>

namespace virel {

void pushLinkGrains(ScopeFeed& feed, const AudioLinkCore::Grain* grains, int count) {
    // Grains are copied into a fixed 256-entry stack batch and handed over in chunks, so any count
    // needs no heap: 600 grains go as 256, 256 and 88.
    ScopeGrain batch[256];
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, 256);
        for (int i = 0; i < n; ++i) {
            const AudioLinkCore::Grain& g = grains[done + i];
            batch[i] = {g.channel, g.position, g.duration, g.direction, g.delay, g.span};
        }
        feed.pushGrains(batch, n);
        done += n;
    }
}

void pushLinkOutput(ScopeFeed& feed, const AudioLinkCore::Output* channels, int count, double sampleRate, int frames,
                    uint64_t nowNs) {
    // Record c goes to feed channel c, and records past ScopeFeed::kChannels are dropped.
    for (int c = 0; c < count && c < ScopeFeed::kChannels; ++c)
        feed.pushOutput(c, channels[c].wave, channels[c].waveCount, channels[c].bands, channels[c].bandCount, sampleRate,
                        frames, nowNs);
}

}  // namespace virel
