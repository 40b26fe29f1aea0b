// libFuzzer entry for the MIDI binding target.
#include "midi_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    virel::fuzz::midiBinding(data, size);
    return 0;
}
