#pragma once
#include "params/uniforms.h"
#include "sources/fit_mode.h"

namespace virel {

// The ingest kernel's fit for a source of display aspect `aspect` shown in a w x h target:
// the size of the source rectangle in normalised target coordinates (xy; zw 0).
IngestParams computeFit(double aspect, FitMode mode, int w, int h);

}  // namespace virel
