/*
 * Folds a stream of parameter-change posts into at most one send per parameter per period. post()
 * marks a flat cell in dirty_ and appends it to order_ under mutex_. The echo thread waits for
 * work and then for a full period since its last send. It moves order_ into sending_ and clears
 * the marks, reads every value under the rack lock, and sends with no lock held. A cell packs
 * chain, slot and row as ((chain * kSlotsPerChain + slot) * kParamCount + row), and run() unpacks
 * it with % and / kParamCount.
 */
#include "midi/midi_echo.h"

#include "protocol/encode.h"

namespace virel {

MidiEcho::MidiEcho(const ProtocolCtx& ctx, Send send, std::chrono::nanoseconds period)
    : ctx_(ctx), send_(std::move(send)), period_(period) {
    // dirty_ lets each cell into order_ at most once, so these vectors never hold more than kCells
    // entries and push_back never reallocates, neither in post() nor in run().
    order_.reserve(kCells);
    sending_.reserve(kCells);
    sendingValues_.reserve(kCells);
    // The thread starts only after every member it touches is built.
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under mutex_ so neither wait predicate in run() can miss it. Cells still in
// order_ are never sent.
MidiEcho::~MidiEcho() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MidiEcho::post(int row, int chain, int slot) {
    // The unsigned casts turn negative values into huge ones, so one comparison rejects both ends.
    if (static_cast<unsigned>(row) >= kParamCount || static_cast<unsigned>(chain) >= kChainCount ||
        static_cast<unsigned>(slot) >= kSlotsPerChain)
        return;
    const int cell = (chain * kSlotsPerChain + slot) * kParamCount + row;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second post of the same cell before the next send is absorbed. order_ keeps the
        // position of the first change.
        if (!dirty_[static_cast<size_t>(cell)]) {
            dirty_[static_cast<size_t>(cell)] = 1;
            // Only the empty-to-non-empty step needs a wake. The period wait in run() does not
            // depend on order_.
            first = order_.empty();
            order_.push_back(static_cast<uint16_t>(cell));
        }
    }
    if (first) wake_.notify_one();
}

void MidiEcho::run() {
    // Starting one period in the past lets the first batch go out with no delay.
    auto lastSend = std::chrono::steady_clock::now() - period_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !order_.empty(); });
        if (stopping_) return;
        // Hold back until a period has passed since the last send, so that a moving control
        // folds into one message per parameter per period.
        if (wake_.wait_until(lock, lastSend + period_, [this] { return stopping_; })) return;
        sending_.clear();
        sendingValues_.clear();
        for (uint16_t cell : order_) {
            sending_.push_back(cell);
            // Clearing the mark here lets a post that arrives during the send queue the cell again
            // for the next period.
            dirty_[cell] = 0;
        }
        order_.clear();
        // The period is measured from the snapshot, not from the end of sending.
        lastSend = std::chrono::steady_clock::now();
        lock.unlock();
        {
            // Rack lock only after this object's own lock is released: the MIDI thread posts
            // while it holds neither, the control thread never posts.
            std::unique_lock<std::mutex> rack;
            // Without a rack mutex, the values are read unlocked.
            if (ctx_.rackMutex) rack = std::unique_lock<std::mutex>(*ctx_.rackMutex);
            for (uint16_t cell : sending_) {
                const int row = cell % kParamCount;
                const int place = cell / kParamCount;
                // Without a grid every value sent is 0.0.
                sendingValues_.push_back(
                    ctx_.paramGrid ? storedParamValue(ctx_.paramGrid[place / kSlotsPerChain][place % kSlotsPerChain], row)
                                   : 0.0);
            }
        }
        // Sending runs with both locks released, so posts are never held up by send_.
        for (size_t i = 0; i < sending_.size(); ++i) {
            const int cell = sending_[i];
            const int row = cell % kParamCount;
            const int place = cell / kParamCount;
            if (send_) send_(encodeParamValueOf(row, place / kSlotsPerChain, place % kSlotsPerChain, sendingValues_[i]));
        }
        // The lock is taken again because the wait at the top of the loop needs it held.
        lock.lock();
    }
}

}  // namespace virel
