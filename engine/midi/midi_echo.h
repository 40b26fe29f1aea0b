#pragma once
// MidiEcho: tells control clients what controllers changed without flooding them. A fader
// sends hundreds of messages a second; clients need the newest value of each parameter about
// once a display frame, not every step. Writes are posted from the MIDI thread; a thread of its
// own sends, at most once per period, one "paramValue" per parameter that changed since the
// last send. The value sent is read from the base grid at send time, not remembered from the
// post, so a command that wrote the parameter in between is never answered by an older value.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/context.h"

namespace virel {

class MidiEcho {
public:
    using Send = std::function<void(const std::string&)>;

    // send is called on the echo thread with no lock held. ctx (its base grid and rack lock)
    // must outlive this object.
    MidiEcho(const ProtocolCtx& ctx, Send send,
             std::chrono::nanoseconds period = std::chrono::nanoseconds(16'666'667));
    // Stops and joins the echo thread; values not yet sent are dropped.
    ~MidiEcho();
    MidiEcho(const MidiEcho&) = delete;
    MidiEcho& operator=(const MidiEcho&) = delete;

    // Any thread. Out-of-range rows and addresses are ignored. Never blocks for long and never
    // allocates.
    void post(int row, int chain, int slot);

private:
    static constexpr int kCells = kChainCount * kSlotsPerChain * kParamCount;
    void run();

    // fixed after construction
    const ProtocolCtx& ctx_;
    Send send_;
    std::chrono::nanoseconds period_;

    // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::array<uint8_t, kCells> dirty_{};
    std::vector<uint16_t> order_;  // dirty cells in the order they first changed

    // echo thread only
    std::vector<uint16_t> sending_;
    std::vector<double> sendingValues_;

    std::thread thread_;  // last: starts after everything above exists
};

}  // namespace virel
