#pragma once
// Samples the instrument loads, as the clip chooser hears of them, and the clips chosen for
// them on the rack channels that follow the instrument.
//
// Audio link thread (the sample-loaded callback). The rack lock is taken only around the follow
// records and the messages built from them, never around a clip load and never while the
// chooser's lock is held.
#include <string>

#include "protocol/context.h"

namespace virel {

// A sample loaded on instrument channel `channel`: the chooser reloads its file when it changed
// and ranks the library for the sample; each rack channel that follows that instrument channel
// announces the "clipMatches" event (once for both) and, with clip following on and a clip
// source on screen, gets a clip for the sample unless it already answered it. True when a clip
// was loaded. graph is the command-written rack.
bool followSampleLoaded(Graph& graph, const ProtocolCtx& ctx, int channel, const std::string& path,
                        const std::string& uid, const SendFn& send, const std::string& meaning);

// Picks a clip for rack channel f (the chooser's ranking, else a random clip of the library,
// never the one on screen), loads and plays it, and lets the follower anchor it afresh. True
// when a clip was loaded; a failing load leaves the channel as it was and sends nothing.
bool followChoose(Graph& graph, const ProtocolCtx& ctx, int f, const SendFn& send);

}  // namespace virel
