/*
 * Converts controller messages into parameter writes on a bound rack grid and keeps the table of
 * 64 bindings they go through. The name tables map enum values to and from their JSON names by
 * index. Every mutation holds mutex_ and ends in resetSlot, which refreshes the slot's cached
 * registry row and the occupancy count that ingest reads. ingest first classifies the message.
 * While learning is armed, it turns that message into a binding in the first free slot. Otherwise
 * it applies the message to every matching binding, using the note mode or a scaled value gated by
 * soft takeover.
 */
#include "midi/midi_bindings.h"

#include <algorithm>
#include <cmath>

namespace virel {

namespace {

// A name's index is its enum value, so these orders must match the MidiKind, MidiTakeover and
// MidiNoteMode enums.
constexpr const char* kKindNames[] = {"cc", "note", "bend"};
constexpr const char* kTakeoverNames[] = {"pickup", "jump"};
constexpr const char* kModeNames[] = {"momentary", "latch", "toggle"};

template <size_t N>
const char* nameOf(const char* const (&table)[N], int32_t i) {
    // A negative or too-large value returns "?" instead of indexing outside the table.
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : "?";
}

template <size_t N>
bool indexOf(const char* const (&table)[N], const std::string& name, int32_t& out) {
    for (size_t i = 0; i < N; ++i) {
        if (name == table[i]) {
            out = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

bool onRack(int chain, int slot) {
    // The unsigned cast turns negative values into huge ones, so one comparison per axis checks
    // both bounds.
    return static_cast<unsigned>(chain) < kChainCount && static_cast<unsigned>(slot) < kSlotsPerChain;
}

enum class Class { None, NoteOn, NoteOff, Cc, Bend };

Class classify(const MidiMessage& m) {
    switch (m.status) {
        // A note-on with velocity 0 counts as a note-off. Statuses that still carry channel bits,
        // and all other message types, classify as None and are ignored.
        case 0x90: return m.data2 >= 1 ? Class::NoteOn : Class::NoteOff;
        case 0x80: return Class::NoteOff;
        case 0xB0: return Class::Cc;
        case 0xE0: return Class::Bend;
        default: return Class::None;
    }
}

}  // namespace

const char* midiKindName(int32_t kind) { return nameOf(kKindNames, kind); }
const char* midiTakeoverName(int32_t takeover) { return nameOf(kTakeoverNames, takeover); }
const char* midiNoteModeName(int32_t mode) { return nameOf(kModeNames, mode); }
bool midiTakeoverFromName(const std::string& name, int32_t& takeover) { return indexOf(kTakeoverNames, name, takeover); }
bool midiNoteModeFromName(const std::string& name, int32_t& mode) { return indexOf(kModeNames, name, mode); }

std::string MidiBinding::describe() const {
    std::string out;
    if (kind == kMidiBend)
        out = "pitch bend";
    else
        out = (kind == kMidiNote ? "note " : "CC ") + std::to_string(number);
    if (midiChannel == -1)
        out += " (omni)";
    else
        out += " ch " + std::to_string(static_cast<long long>(midiChannel) + 1);
    // A separator and the port name are added only when the binding is tied to one port.
    if (!input.empty()) out += " \xE2\x80\x94 " + input;
    return out;
}

void MidiBindings::bindGrid(ParamState (*grid)[kSlotsPerChain]) {
    std::lock_guard<std::mutex> lock(mutex_);
    grid_ = grid;
}

void MidiBindings::resetSlot(int index) {
    // The caller holds mutex_. Clearing the runtime state makes a rewritten binding pick up again,
    // the cached row is -1 for a free slot, and the count is redone over all slots.
    states_[static_cast<size_t>(index)] = MidiBindingState{};
    const MidiBinding& b = slots_[static_cast<size_t>(index)];
    rows_[static_cast<size_t>(index)] = b.key.empty() ? -1 : paramIndex(b.key);
    occupied_ = 0;
    for (const MidiBinding& s : slots_) occupied_ += s.key.empty() ? 0 : 1;
}

bool MidiBindings::set(int index, const MidiBinding& binding) {
    // The range is checked before locking, and the unsigned cast rejects negative indices.
    if (static_cast<unsigned>(index) >= kSlots) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[static_cast<size_t>(index)] = binding;
    resetSlot(index);
    return true;
}

bool MidiBindings::clear(int index) {
    if (static_cast<unsigned>(index) >= kSlots) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[static_cast<size_t>(index)] = MidiBinding{};
    resetSlot(index);
    return true;
}

void MidiBindings::clearAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        slots_[static_cast<size_t>(i)] = MidiBinding{};
        resetSlot(i);
    }
}

// Built from view so that one lock covers the whole list.
std::vector<std::pair<int, MidiBinding>> MidiBindings::all() const { return view().bindings; }

MidiBindings::View MidiBindings::view() const {
    View v;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        if (!slots_[static_cast<size_t>(i)].key.empty()) v.bindings.emplace_back(i, slots_[static_cast<size_t>(i)]);
    }
    v.armed = !armedKey_.empty();
    v.armedKey = armedKey_;
    v.armedChain = armedChain_;
    v.armedSlot = armedSlot_;
    v.inputs = inputs_;
    return v;
}

void MidiBindings::setInputs(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = std::move(names);
}

std::vector<std::string> MidiBindings::inputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
}

bool MidiBindings::arm(const std::string& key, int chain, int slot) {
    // Both checks run before the lock; on failure, any earlier arming stays as it was.
    if (paramIndex(key) < 0 || !onRack(chain, slot)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    armedKey_ = key;
    armedChain_ = chain;
    armedSlot_ = slot;
    return true;
}

void MidiBindings::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armedKey_.clear();
}

bool MidiBindings::armed(std::string& key, int& chain, int& slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armedKey_.empty()) return false;
    key = armedKey_;
    chain = armedChain_;
    slot = armedSlot_;
    return true;
}

bool MidiBindings::takeoverAllows(const MidiBinding& binding, MidiBindingState& state, const ParamInfo& info,
                                  const ParamState* paramState, double t) {
    // Jump mode always writes; after pickup every value passes, and last is still updated.
    if (binding.takeover == kTakeoverJump) return true;
    if (state.pickedUp) {
        state.last = t;
        return true;
    }
    double value = 0;
    // A null grid entry or an unreadable value counts as 0.
    if (paramState && !paramState->get(info.key, value)) value = 0;
    const double lo = std::min(binding.min, binding.max);
    const double hi = std::max(binding.min, binding.max);
    // The current value is clamped into the binding's reachable range, so a parameter outside
    // min..max can still be picked up at the nearest end.
    const double c = std::clamp(valueToNorm(info, value), lo, hi);
    const bool near = std::fabs(t - c) <= 1.0 / 127.0;
    if (!near) {
        // Pickup happens when the control lands within one 7-bit step of the value, or passes
        // across it between two messages. With c=0.5, last=0.3 and t=0.7 the product is negative,
        // so the control has crossed. The first far message is blocked but remembered.
        const bool crossed = state.hasLast && (t - c) * (state.last - c) <= 0;
        state.hasLast = true;
        state.last = t;
        if (!crossed) return false;
    }
    state.hasLast = true;
    state.last = t;
    state.pickedUp = true;
    return true;
}

MidiBindings::Result MidiBindings::ingest(const MidiMessage& m) {
    Result r;
    const Class cls = classify(m);
    // Non-channel messages return before any lock is taken.
    if (cls == Class::None) return r;

    std::lock_guard<std::mutex> lock(mutex_);
    // Learning takes the next message that is not a note-off; a note-off while armed falls through
    // to normal dispatch.
    if (!armedKey_.empty() && cls != Class::NoteOff) {
        size_t free = slots_.size();
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].key.empty()) {
                free = i;
                break;
            }
        }
        // With no free slot nothing is learned, but arming is still cleared below.
        if (free < slots_.size()) {
            MidiBinding b;
            b.kind = cls == Class::Cc ? kMidiCc : (cls == Class::Bend ? kMidiBend : kMidiNote);
            b.midiChannel = m.channel;
            // Pitch bend has no controller number, so it is stored as 0.
            b.number = cls == Class::Bend ? 0 : m.data1;
            b.input = m.port;
            b.key = armedKey_;
            b.channel = armedChain_;
            b.slot = armedSlot_;
            const ParamInfo* info = findParam(b.key);
            // A stepped parameter one unit wide is a switch: a pad should flip it, not hold it.
            b.mode = info && info->stepped() && info->max - info->min == 1 ? kNoteToggle : kNoteMomentary;
            slots_[free] = b;
            resetSlot(static_cast<int>(free));
            r.learned = true;
            r.learnedIndex = static_cast<int>(free);
            r.learnedBinding = b;
        }
        armedKey_.clear();
        return r;
    }
    // An empty table or an unbound grid does nothing, without scanning the slots.
    if (!grid_ || occupied_ == 0) return r;

    // Every matching binding is applied, so one control can drive several parameters.
    for (size_t i = 0; i < slots_.size(); ++i) {
        const MidiBinding& b = slots_[i];
        if (b.key.empty()) continue;
        if (b.midiChannel != -1 && b.midiChannel != m.channel) continue;
        if (!b.input.empty() && b.input != m.port) continue;
        const bool kindMatches = (b.kind == kMidiBend && cls == Class::Bend) ||
                                 (b.kind == kMidiNote && (cls == Class::NoteOn || cls == Class::NoteOff) &&
                                  m.data1 == b.number) ||
                                 (b.kind == kMidiCc && cls == Class::Cc && m.data1 == b.number);
        if (!kindMatches) continue;
        const int row = rows_[i];
        // A key the registry does not know, or a destination off the rack, is skipped.
        if (row < 0 || !onRack(b.channel, b.slot)) continue;
        const ParamInfo& info = VIREL_PARAMS[row];
        ParamState& state = grid_[b.channel][b.slot];
        MidiBindingState& st = states_[i];

        double t;
        if (b.kind == kMidiNote) {
            // Toggle alternates on each note-on, starting at max. Latch writes max on every
            // note-on and ignores note-offs. Momentary writes max on note-on and min on note-off.
            // Notes bypass soft takeover.
            if (b.mode == kNoteToggle) {
                if (cls != Class::NoteOn) continue;
                t = st.toggle ? b.min : b.max;
                st.toggle = !st.toggle;
            } else if (b.mode == kNoteLatch) {
                if (cls != Class::NoteOn) continue;
                t = b.max;
            } else {
                t = cls == Class::NoteOn ? b.max : b.min;
            }
        } else {
            double v;
            if (cls == Class::Bend)
                v = std::min(((m.data1 & 0x7F) + 128.0 * (m.data2 & 0x7F)) / 16383.0, 1.0);
            else
                v = std::min((m.data2 & 0x7F) / 127.0, 1.0);
            const double u = b.invert ? 1 - v : v;
            // With min 0.2, max 0.6 and CC 64: v is about 0.504 and t is about 0.4016; a min above
            // max runs the range backwards.
            t = b.min + u * (b.max - b.min);
            if (!takeoverAllows(b, st, info, &state, t)) {
                // A blocked binding only sets the flag; the other bindings are still applied.
                r.blocked = true;
                continue;
            }
        }
        state.set(info.key, normToValue(info, t));
        // The stored value is read back rather than reporting t, and it is 0 when the slot has no
        // storage for the key.
        double stored = 0;
        if (!state.get(info.key, stored)) stored = 0;
        // Write.key views the registry entry's own text, so it stays valid after this call
        // returns.
        r.writes.push_back(Write{info.key, row, b.channel, b.slot, stored});
    }
    return r;
}

}  // namespace virel
