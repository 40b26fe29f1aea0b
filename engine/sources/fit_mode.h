#pragma once
// How a source of a given display aspect is fitted into the render size.
#include <cstdint>
#include <string>

namespace virel {

enum class FitMode : uint8_t { Fit = 0, Fill = 1, Stretch = 2 };

// "fit", "fill", "stretch"; "?" for anything else.
const char* fitModeName(FitMode mode);
// Exact, case-sensitive; false leaves mode unchanged.
bool fitModeFromName(const std::string& name, FitMode& mode);

}  // namespace virel
