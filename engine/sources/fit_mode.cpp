/*
 * Converts a FitMode to and from its name through one table indexed by the enum value, so the
 * table's order must match Fit 0, Fill 1, Stretch 2.
 */
#include "sources/fit_mode.h"

namespace virel {

namespace {
const char* const kFitNames[] = {"fit", "fill", "stretch"};
}

const char* fitModeName(FitMode mode) {
    const auto i = static_cast<unsigned>(mode);
    return i < 3 ? kFitNames[i] : "?";
}

bool fitModeFromName(const std::string& name, FitMode& mode) {
    for (unsigned i = 0; i < 3; ++i) {
        if (name == kFitNames[i]) {
            mode = static_cast<FitMode>(i);
            return true;
        }
    }
    return false;
}

}  // namespace virel
