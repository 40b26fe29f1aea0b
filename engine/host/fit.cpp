/*
 * Shrinks or grows the source rectangle along one axis so that its aspect is kept.
 */
#include "host/fit.h"

namespace virel {

IngestParams computeFit(double a, FitMode m, int w, int h) {
    IngestParams p;
    p.fit = float4{1, 1, 0, 0};
    if (m == FitMode::Stretch || !(a > 0) || w < 1 || h < 1) return p;
    const double r = a / (static_cast<double>(w) / h);
    if (r == 1.0) return p;
    // r is the source aspect over the target aspect. For 16:9 in 4:3, r is 1.333, so Fit sets y to
    // 0.75 and Fill sets x to 1.333.
    const bool widthShrinks = (m == FitMode::Fit) ? r <= 1 : r > 1;
    if (widthShrinks)
        p.fit.x = static_cast<float>(r);
    else
        p.fit.y = static_cast<float>(1.0 / r);
    return p;
}

}  // namespace virel
