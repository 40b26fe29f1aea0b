// libFuzzer entry for the audio link's message intake.
#include "link_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    virel::fuzz::audioLinkMessages(data, size);
    return 0;
}
