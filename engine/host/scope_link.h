#pragma once
// The audio link's grain and output callbacks into the scope feed. Audio link thread.
#include <cstdint>

#include "audiolink/audio_link_core.h"
#include "scope/scope_feed.h"

namespace virel {

// Hands one message's grains to the feed (the feed keeps the fields it draws).
void pushLinkGrains(ScopeFeed& feed, const AudioLinkCore::Grain* grains, int count);
// One output message: each channel record, by its position, with the message's rate and frames.
void pushLinkOutput(ScopeFeed& feed, const AudioLinkCore::Output* channels, int count, double sampleRate, int frames,
                    uint64_t nowNs);

}  // namespace virel
