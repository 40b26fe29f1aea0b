#pragma once
// MidiBindings: the 64 binding slots, learning, soft takeover and note modes. Turns each
// controller message into writes of the base parameter grid.
//
// Lock order: whoever calls ingest() holds the rack lock (the grid it writes is the rack's base
// grid), and ingest() then takes the table's own lock. The control handler calls the other
// operations under the rack lock as well; none of them calls out while holding the table lock.
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "midi/midi_binding.h"
#include "params/param_state.h"
#include "rack/graph.h"

namespace virel {

class MidiBindings {
public:
    static constexpr int kSlots = 64;

    struct Write {
        std::string_view key;  // the registry's own key text
        int row = -1;          // registry row of key
        int channel = 0;
        int slot = 0;
        double value = 0;  // the value stored after the write (0 when the slot has no storage)
    };
    struct Result {
        std::vector<Write> writes;
        bool learned = false;
        int learnedIndex = -1;
        MidiBinding learnedBinding;
        bool blocked = false;  // some binding was held back by soft takeover
    };

    // The base grid [3][8] that messages write; null leaves every message without effect.
    // Taken under the table lock, so it may be (re)bound while messages arrive.
    void bindGrid(ParamState (*grid)[kSlotsPerChain]);

    bool set(int index, const MidiBinding& binding);
    bool clear(int index);
    void clearAll();
    // Occupied slots in index order.
    std::vector<std::pair<int, MidiBinding>> all() const;

    void setInputs(std::vector<std::string> names);
    std::vector<std::string> inputs() const;

    // False unless key is a registry key and the address is on the rack. Replaces any earlier
    // arming.
    bool arm(const std::string& key, int chain, int slot);
    void disarm();
    // The armed parameter; false when learning is not armed.
    bool armed(std::string& key, int& chain, int& slot) const;

    // Everything the protocol reports, read under one lock so that a learn cannot land between
    // the bindings and the armed parameter.
    struct View {
        std::vector<std::pair<int, MidiBinding>> bindings;  // occupied slots in index order
        bool armed = false;
        std::string armedKey;
        int armedChain = 0;
        int armedSlot = 0;
        std::vector<std::string> inputs;
    };
    View view() const;

    // Caller holds the rack lock (see above).
    Result ingest(const MidiMessage& message);

    // Soft takeover of a continuous control: may the target t (normalised) be written? Updates
    // state. paramState is the destination slot's base state, null when there is none.
    static bool takeoverAllows(const MidiBinding& binding, MidiBindingState& state, const ParamInfo& info,
                               const ParamState* paramState, double t);

private:
    void resetSlot(int index);

    // guarded by mutex_
    mutable std::mutex mutex_;
    ParamState (*grid_)[kSlotsPerChain] = nullptr;
    std::array<MidiBinding, kSlots> slots_{};
    std::array<MidiBindingState, kSlots> states_{};
    std::array<int, kSlots> rows_{};  // registry row of each slot's key, -1 when none
    int occupied_ = 0;                // slots with a key, so an empty table costs nothing
    std::vector<std::string> inputs_;
    std::string armedKey_;
    int armedChain_ = 0;
    int armedSlot_ = 0;
};

}  // namespace virel
