// The settings at which an effect's kernel is an identity. Each rule mirrors a comparison the
// kernel itself makes, with the same operators, so NaN falls on the drawing side as it does there.
#include "rack/exact_copy.h"

#include <cmath>

namespace virel {

bool effectIsExactCopy(EffectId effect, const ParamState& live, const CopyInputs& in) {
    switch (effect) {
    case EffectId::Text:
        // Without glyphs the text effect draws nothing at all.
        return !in.atlas || live.text.uOpacity <= 0.0f || live.text.uCount <= 0;
    case EffectId::Displace:
        return live.displace.uAmount == 0.0f;
    case EffectId::Lut:
        return live.lut.uAmount == 0.0f || static_cast<float>(in.lutSize) < 2.0f;
    case EffectId::Shake:
        return !in.audio || live.shake.uMix <= 0.0f;
    case EffectId::Gradient:
        return live.gradient.uAmount == 0.0f;
    case EffectId::RGBShift: {
        // A zero offset samples the pixel's own position for all three channels, as long as the
        // direction and the aspect division stay finite (0 x inf would be NaN).
        const RGBShift& s = live.rgbshift;
        return s.uAmount == 0.0f && std::isfinite(s.uAngle) && std::isfinite(s.uAspect) && s.uAspect != 0.0f;
    }
    default:
        return false;
    }
}

}  // namespace virel
