// libFuzzer entry; VIREL_FUZZ_TARGET names one of the functions in fuzz_targets.h.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    virel::fuzz::VIREL_FUZZ_TARGET(data, size);
    return 0;
}
