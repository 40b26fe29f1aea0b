#pragma once
// Samples the instrument loads, as the clip chooser hears of them.
//
// Audio link thread (the sample-loaded callback). The rack lock is taken only around the follow
// records and the messages built from them, never while the chooser's lock is held.
#include <string>

#include "protocol/context.h"

namespace virel {

// A sample loaded on instrument channel `channel`: the chooser reloads its file when it changed
// and ranks the library for the sample, and when a rack channel follows that instrument
// channel, send gets the "clipMatches" event (once). graph is the command-written rack.
// Putting the chosen clip up needs the channels' clip sources, which this build does not have,
// so no clip is loaded and the result is always false.
bool followSampleLoaded(Graph& graph, const ProtocolCtx& ctx, int channel, const std::string& path,
                        const std::string& uid, const SendFn& send, const std::string& meaning);

}  // namespace virel
