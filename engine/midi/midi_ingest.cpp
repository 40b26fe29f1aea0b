/*
 * Runs one controller message through ctx.midi under the rack lock, then reports a completed learn
 * and each in-range parameter write, either directly or through the echo.
 */
#include "midi/midi_ingest.h"

#include <mutex>

#include "midi/midi_bindings.h"
#include "midi/midi_echo.h"
#include "protocol/encode.h"

namespace virel {

void midiIngest(const ProtocolCtx& ctx, const MidiMessage& message, const SendFn& send, MidiEcho* echo) {
    if (!ctx.midi) return;
    MidiBindings::Result r;
    {
        // An empty unique_lock locks nothing when ctx has no rack mutex. Its scope ends before any
        // send, so sending happens unlocked.
        std::unique_lock<std::mutex> lock;
        if (ctx.rackMutex) lock = std::unique_lock<std::mutex>(*ctx.rackMutex);
        r = ctx.midi->ingest(message);
    }
    if (r.learned && send) {
        send(encodeMidiLearned(r.learnedBinding, r.learnedIndex));
        send(encodeMidiBindings(ctx));
    }
    for (const MidiBindings::Write& w : r.writes) {
        // Writes outside the grid are skipped before reaching either post() or the encoder.
        if (w.row < 0 || w.row >= kParamCount) continue;
        if (static_cast<unsigned>(w.channel) >= kChainCount || static_cast<unsigned>(w.slot) >= kSlotsPerChain)
            continue;
        // With an echo, w.value is not sent. The echo reads the stored value itself when it sends.
        if (echo)
            echo->post(w.row, w.channel, w.slot);
        else if (send)
            send(encodeParamValueOf(w.row, w.channel, w.slot, w.value));
    }
}

}  // namespace virel
