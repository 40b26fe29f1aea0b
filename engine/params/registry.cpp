// The 121-row parameter registry and the conversions between values, control positions and text.
#include "params/registry.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace virel {

namespace {
// Each labels array is indexed by the rounded value of its row in value_to_text. Its length equals
// that row's labelCount and the row's max − min + 1: for example Bound runs 0..3 with 4 labels and
// Window runs 0..4 with 5.
const char* const kFeedbackBoundmodeLabels[] = {"Wrap", "Clamp", "Clear", "Mirror"};
const char* const kFeedbackBlendLabels[] = {"Mix", "Lighten", "Screen", "Key", "Darken", "Difference"};
const char* const kTransformBoundmodeLabels[] = {"Wrap", "Clamp", "Clear", "Mirror"};
const char* const kTextFontLabels[] = {"Blackout", "Grotesque", "Mono", "Slab", "Engraved", "Didone", "Scrawl", "Bookish"};
const char* const kRgbshiftModeLabels[] = {"Linear", "Radial"};
const char* const kMirrorModeLabels[] = {"Horizontal", "Vertical", "Quad", "Kaleido"};
const char* const kThresholdModeLabels[] = {"Threshold", "Posterise", "Halftone"};
const char* const kScopeWindowLabels[] = {"1", "2", "4", "8", "16"};
const char* const kScopeModeLabels[] = {"sweep", "scroll"};
const char* const kShakeModeLabels[] = {"rows", "tones", "hues"};
const char* const kDisplaceTypeLabels[] = {"Value", "Simplex", "Curl", "Blocks"};
const char* const kEchoBoundmodeLabels[] = {"Wrap", "Clamp", "Clear", "Mirror"};
const char* const kEchoBlendLabels[] = {"Mix", "Lighten", "Screen", "Key", "Darken", "Difference"};
const char* const kEchoPingpongLabels[] = {"Off", "Mirror", "Cross"};
const char* const kEchoFreezeLabels[] = {"Off", "On"};
}  // namespace

// Fields per row are flags, module, name, min, max, def, curve, shape, centre, key, labels,
// labelCount and unit. shape is read only by Skew and BiSkew, and centre only by BiSkew, ExpDown
// and BiExpDown. Each Exp row has a positive min because the curve takes log(value / min). Each
// BiSkew row's centre lies inside its range: Zoom 0.25..1.75 with centre 1.0 puts the centre at
// control position 0.5. BiExpDown rows run −0.999..0.999 around centre 1.0, so (centre − max) /
// centre is 0.001.
const ParamInfo VIREL_PARAMS[kParamCount] = {
    {kParamModulatable, "colour", "Brightness", 0.25, 4.0, 1.0, kCurveExp, 0, 0, "colour.brightness", nullptr, 0, "×"},
    {kParamModulatable, "colour", "Contrast", 0.25, 4.0, 1.0, kCurveExp, 0, 0, "colour.contrast", nullptr, 0, "×"},
    {kParamModulatable, "colour", "Saturation", 0.0, 2.0, 1.0, kCurveLin, 0, 0, "colour.saturation", nullptr, 0, "×"},
    {kParamPeriodic | kParamModulatable, "colour", "Hue", -180.0, 180.0, 0.0, kCurveLin, 0, 0, "colour.hue", nullptr, 0, "°"},
    {kParamModulatable, "colour", "Lift R", -0.25, 0.25, 0.0, kCurveLin, 0, 0, "colour.liftR", nullptr, 0, ""},
    {kParamModulatable, "colour", "Lift G", -0.25, 0.25, 0.0, kCurveLin, 0, 0, "colour.liftG", nullptr, 0, ""},
    {kParamModulatable, "colour", "Lift B", -0.25, 0.25, 0.0, kCurveLin, 0, 0, "colour.liftB", nullptr, 0, ""},
    {kParamModulatable, "colour", "Gamma R", 0.2, 5.0, 1.0, kCurveExp, 0, 0, "colour.gammaR", nullptr, 0, ""},
    {kParamModulatable, "colour", "Gamma G", 0.2, 5.0, 1.0, kCurveExp, 0, 0, "colour.gammaG", nullptr, 0, ""},
    {kParamModulatable, "colour", "Gamma B", 0.2, 5.0, 1.0, kCurveExp, 0, 0, "colour.gammaB", nullptr, 0, ""},
    {kParamModulatable, "colour", "Gain R", 0.25, 4.0, 1.0, kCurveExp, 0, 0, "colour.gainR", nullptr, 0, "×"},
    {kParamModulatable, "colour", "Gain G", 0.25, 4.0, 1.0, kCurveExp, 0, 0, "colour.gainG", nullptr, 0, "×"},
    {kParamModulatable, "colour", "Gain B", 0.25, 4.0, 1.0, kCurveExp, 0, 0, "colour.gainB", nullptr, 0, "×"},
    {kParamModulatable, "feedback", "Amount", -0.999, 0.999, 0.0, kCurveBiExpDown, 0, 1.0, "feedback.amount", nullptr, 0, "%"},
    {kParamModulatable, "feedback", "Rotate", -180.0, 180.0, 0.0, kCurveBiSkew, 5.0, 0.0, "feedback.rotate", nullptr, 0, "°"},
    {kParamModulatable, "feedback", "Zoom", 0.25, 1.75, 1.0, kCurveBiSkew, 5.0, 1.0, "feedback.zoom", nullptr, 0, "×"},
    {kParamModulatable, "feedback", "Offset X", -0.5, 0.5, 0.0, kCurveBiSkew, 4.0, 0.0, "feedback.offsetX", nullptr, 0, ""},
    {kParamModulatable, "feedback", "Offset Y", -0.5, 0.5, 0.0, kCurveBiSkew, 4.0, 0.0, "feedback.offsetY", nullptr, 0, ""},
    {kParamModulatable, "feedback", "Anchor X", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "feedback.anchorX", nullptr, 0, ""},
    {kParamModulatable, "feedback", "Anchor Y", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "feedback.anchorY", nullptr, 0, ""},
    {kParamStepped, "feedback", "Bound", 0.0, 3.0, 0.0, kCurveLin, 0, 0, "feedback.boundMode", kFeedbackBoundmodeLabels, 4, ""},
    {kParamPeriodic | kParamModulatable, "feedback", "Hue Shift", -180.0, 180.0, 0.0, kCurveBiSkew, 4.0, 0.0, "feedback.hueShift", nullptr, 0, "°"},
    {kParamModulatable, "feedback", "Desaturate", 0.0, 1.0, 0.0, kCurveSkew, 3.0, 0, "feedback.desaturate", nullptr, 0, "%"},
    {kParamModulatable, "feedback", "Decay", 0.0, 1.0, 0.0, kCurveSkew, 3.0, 0, "feedback.decay", nullptr, 0, "%"},
    {kParamModulatable, "feedback", "Lap", 0.0, 2.0, 0.0, kCurveSkew, 2.0, 0, "feedback.lap", nullptr, 0, " bar"},
    {kParamStepped | kParamModulatable, "feedback", "Blend", 0.0, 5.0, 0.0, kCurveLin, 0, 0, "feedback.blend", kFeedbackBlendLabels, 6, ""},
    {kParamModulatable, "feedback", "Tone", -1.0, 1.0, 0.0, kCurveLin, 0, 0, "feedback.tone", nullptr, 0, ""},
    {kParamModulatable, "transform", "Scale", 0.1, 10.0, 1.0, kCurveExp, 0, 0, "transform.scale", nullptr, 0, "×"},
    {kParamPeriodic | kParamModulatable, "transform", "Rotate", -180.0, 180.0, 0.0, kCurveLin, 0, 0, "transform.rotate", nullptr, 0, "°"},
    {kParamModulatable, "transform", "Offset X", -1.0, 1.0, 0.0, kCurveLin, 0, 0, "transform.offsetX", nullptr, 0, ""},
    {kParamModulatable, "transform", "Offset Y", -1.0, 1.0, 0.0, kCurveLin, 0, 0, "transform.offsetY", nullptr, 0, ""},
    {kParamModulatable, "transform", "Anchor X", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "transform.anchorX", nullptr, 0, ""},
    {kParamModulatable, "transform", "Anchor Y", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "transform.anchorY", nullptr, 0, ""},
    {kParamStepped, "transform", "Bounds", 0.0, 3.0, 0.0, kCurveLin, 0, 0, "transform.boundMode", kTransformBoundmodeLabels, 4, ""},
    {kParamModulatable, "text", "Opacity", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "text.opacity", nullptr, 0, ""},
    {kParamModulatable, "text", "Size", 0.02, 0.6, 0.12, kCurveSkew, 1.6, 0, "text.size", nullptr, 0, ""},
    {kParamModulatable, "text", "Y", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "text.y", nullptr, 0, ""},
    {kParamModulatable, "text", "Seed", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "text.seed", nullptr, 0, ""},
    {kParamModulatable, "text", "Invert", 0.0, 1.0, 0.7, kCurveLin, 0, 0, "text.invert", nullptr, 0, ""},
    {kParamModulatable, "text", "Font Chaos", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "text.fontChaos", nullptr, 0, ""},
    {kParamStepped, "text", "Font", 0.0, 7.0, 0.0, kCurveLin, 0, 0, "text.font", kTextFontLabels, 8, ""},
    {kParamModulatable, "rgbshift", "Amount", 0.0, 0.1, 0.006, kCurveSkew, 3.0, 0, "rgbshift.amount", nullptr, 0, ""},
    {kParamPeriodic | kParamModulatable, "rgbshift", "Angle", -180.0, 180.0, 0.0, kCurveLin, 0, 0, "rgbshift.angle", nullptr, 0, "°"},
    {kParamStepped, "rgbshift", "Mode", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "rgbshift.mode", kRgbshiftModeLabels, 2, ""},
    {kParamModulatable, "mirror", "Centre X", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "mirror.centreX", nullptr, 0, ""},
    {kParamModulatable, "mirror", "Centre Y", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "mirror.centreY", nullptr, 0, ""},
    {kParamPeriodic | kParamModulatable, "mirror", "Angle", -180.0, 180.0, 0.0, kCurveLin, 0, 0, "mirror.angle", nullptr, 0, "°"},
    {kParamStepped | kParamModulatable, "mirror", "Segments", 2.0, 24.0, 6.0, kCurveLin, 0, 0, "mirror.segments", nullptr, 0, ""},
    {kParamStepped, "mirror", "Mode", 0.0, 3.0, 3.0, kCurveLin, 0, 0, "mirror.mode", kMirrorModeLabels, 4, ""},
    {kParamStepped | kParamModulatable, "threshold", "Levels", 2.0, 64.0, 5.0, kCurveSkew, 2.0, 0, "threshold.levels", nullptr, 0, ""},
    {kParamModulatable, "threshold", "Bias", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "threshold.bias", nullptr, 0, ""},
    {kParamModulatable, "threshold", "Softness", 0.0, 0.5, 0.04, kCurveSkew, 3.0, 0, "threshold.softness", nullptr, 0, ""},
    {kParamModulatable, "threshold", "A Red", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "threshold.colourAR", nullptr, 0, ""},
    {kParamModulatable, "threshold", "A Green", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "threshold.colourAG", nullptr, 0, ""},
    {kParamModulatable, "threshold", "A Blue", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "threshold.colourAB", nullptr, 0, ""},
    {kParamModulatable, "threshold", "B Red", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "threshold.colourBR", nullptr, 0, ""},
    {kParamModulatable, "threshold", "B Green", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "threshold.colourBG", nullptr, 0, ""},
    {kParamModulatable, "threshold", "B Blue", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "threshold.colourBB", nullptr, 0, ""},
    {kParamStepped, "threshold", "Mode", 0.0, 2.0, 1.0, kCurveLin, 0, 0, "threshold.mode", kThresholdModeLabels, 3, ""},
    {kParamModulatable, "scope", "Mix", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "scope.mix", nullptr, 0, ""},
    {kParamModulatable, "scope", "Glitch", 0.0, 1.0, 0.2, kCurveLin, 0, 0, "scope.glitch", nullptr, 0, ""},
    {kParamModulatable, "scope", "Crush", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.crush", nullptr, 0, ""},
    {kParamModulatable, "scope", "Fold", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.fold", nullptr, 0, ""},
    {kParamModulatable, "scope", "Split", 0.0, 1.0, 0.15, kCurveLin, 0, 0, "scope.split", nullptr, 0, ""},
    {kParamModulatable, "scope", "Thickness", 0.5, 4.0, 1.6, kCurveExp, 0, 0, "scope.thickness", nullptr, 0, "px"},
    {kParamModulatable, "scope", "Decay", 0.0, 0.99, 0.75, kCurveLin, 0, 0, "scope.decay", nullptr, 0, "%"},
    {kParamModulatable, "scope", "Tear", 0.0, 1.0, 0.2, kCurveLin, 0, 0, "scope.tear", nullptr, 0, ""},
    {kParamModulatable, "scope", "Drift", -1.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.drift", nullptr, 0, ""},
    {kParamPeriodic | kParamModulatable, "scope", "Hue", 0.0, 360.0, 140.0, kCurveLin, 0, 0, "scope.hue", nullptr, 0, "°"},
    {kParamModulatable, "scope", "Saturation", 0.0, 1.0, 0.6, kCurveLin, 0, 0, "scope.saturation", nullptr, 0, ""},
    {kParamStepped, "scope", "Window", 0.0, 4.0, 2.0, kCurveLin, 0, 0, "scope.window", kScopeWindowLabels, 5, "steps"},
    {kParamModulatable, "scope", "Warp", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.warp", nullptr, 0, ""},
    {kParamModulatable, "scope", "Reveal", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.reveal", nullptr, 0, ""},
    {kParamStepped, "scope", "Mode", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "scope.mode", kScopeModeLabels, 2, ""},
    {kParamModulatable, "scope", "Scatter", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.scatter", nullptr, 0, ""},
    {kParamModulatable, "scope", "Disperse", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "scope.disperse", nullptr, 0, ""},
    {kParamModulatable, "scope", "Trace", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "scope.trace", nullptr, 0, ""},
    {kParamModulatable, "shake", "Mix", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "shake.mix", nullptr, 0, ""},
    {kParamModulatable, "shake", "Shift X", 0.0, 1.0, 0.3, kCurveLin, 0, 0, "shake.shiftX", nullptr, 0, ""},
    {kParamModulatable, "shake", "Shift Y", 0.0, 1.0, 0.3, kCurveLin, 0, 0, "shake.shiftY", nullptr, 0, ""},
    {kParamModulatable, "shake", "Focus X", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "shake.focusX", nullptr, 0, ""},
    {kParamModulatable, "shake", "Focus Y", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "shake.focusY", nullptr, 0, ""},
    {kParamModulatable, "shake", "Bend", 0.0, 1.0, 0.2, kCurveLin, 0, 0, "shake.bend", nullptr, 0, ""},
    {kParamModulatable, "shake", "Step", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "shake.step", nullptr, 0, ""},
    {kParamModulatable, "shake", "Speed", 0.0, 1.0, 0.7, kCurveLin, 0, 0, "shake.speed", nullptr, 0, ""},
    {kParamStepped, "shake", "Mode", 0.0, 2.0, 1.0, kCurveLin, 0, 0, "shake.mode", kShakeModeLabels, 3, ""},
    {kParamModulatable, "displace", "Amount", 0.0, 0.4, 0.0, kCurveSkew, 2.0, 0, "displace.amount", nullptr, 0, ""},
    {kParamModulatable, "displace", "Scale", 0.5, 64.0, 6.0, kCurveExp, 0, 0, "displace.scale", nullptr, 0, ""},
    {kParamModulatable, "displace", "Speed", 0.0, 8.0, 0.4, kCurveSkew, 2.5, 0, "displace.speed", nullptr, 0, ""},
    {kParamModulatable, "displace", "Chroma", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "displace.chroma", nullptr, 0, ""},
    {kParamStepped | kParamModulatable, "displace", "Type", 0.0, 3.0, 2.0, kCurveLin, 0, 0, "displace.type", kDisplaceTypeLabels, 4, ""},
    {kParamModulatable, "gradient", "Amount", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "gradient.amount", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Shift", -1.0, 1.0, 0.0, kCurveLin, 0, 0, "gradient.shift", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Mid", 0.05, 0.95, 0.5, kCurveLin, 0, 0, "gradient.mid", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Dark Red", 0.0, 1.0, 0.05, kCurveLin, 0, 0, "gradient.colourAR", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Dark Green", 0.0, 1.0, 0.03, kCurveLin, 0, 0, "gradient.colourAG", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Dark Blue", 0.0, 1.0, 0.22, kCurveLin, 0, 0, "gradient.colourAB", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Middle Red", 0.0, 1.0, 0.85, kCurveLin, 0, 0, "gradient.colourBR", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Middle Green", 0.0, 1.0, 0.25, kCurveLin, 0, 0, "gradient.colourBG", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Middle Blue", 0.0, 1.0, 0.45, kCurveLin, 0, 0, "gradient.colourBB", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Light Red", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "gradient.colourCR", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Light Green", 0.0, 1.0, 0.92, kCurveLin, 0, 0, "gradient.colourCG", nullptr, 0, ""},
    {kParamModulatable, "gradient", "Light Blue", 0.0, 1.0, 0.62, kCurveLin, 0, 0, "gradient.colourCB", nullptr, 0, ""},
    {kParamModulatable, "lut", "Amount", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "lut.amount", nullptr, 0, ""},
    {kParamModulatable, "echo", "Feedback", -0.999, 0.999, 0.0, kCurveBiExpDown, 0, 1.0, "echo.feedback", nullptr, 0, "%"},
    {kParamModulatable, "echo", "Send", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "echo.send", nullptr, 0, "%"},
    {kParamModulatable, "echo", "Level", 0.0, 1.0, 1.0, kCurveLin, 0, 0, "echo.level", nullptr, 0, "%"},
    {kParamModulatable, "echo", "Rotate", -180.0, 180.0, 0.0, kCurveBiSkew, 5.0, 0.0, "echo.rotate", nullptr, 0, "°"},
    {kParamModulatable, "echo", "Zoom", 0.25, 1.75, 1.0, kCurveBiSkew, 5.0, 1.0, "echo.zoom", nullptr, 0, "×"},
    {kParamModulatable, "echo", "Offset X", -0.5, 0.5, 0.0, kCurveBiSkew, 4.0, 0.0, "echo.offsetX", nullptr, 0, ""},
    {kParamModulatable, "echo", "Offset Y", -0.5, 0.5, 0.0, kCurveBiSkew, 4.0, 0.0, "echo.offsetY", nullptr, 0, ""},
    {kParamModulatable, "echo", "Anchor X", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "echo.anchorX", nullptr, 0, ""},
    {kParamModulatable, "echo", "Anchor Y", 0.0, 1.0, 0.5, kCurveLin, 0, 0, "echo.anchorY", nullptr, 0, ""},
    {kParamPeriodic | kParamModulatable, "echo", "Hue Shift", -180.0, 180.0, 0.0, kCurveBiSkew, 4.0, 0.0, "echo.hueShift", nullptr, 0, "°"},
    {kParamModulatable, "echo", "Desaturate", 0.0, 1.0, 0.0, kCurveSkew, 3.0, 0, "echo.desaturate", nullptr, 0, "%"},
    {kParamModulatable, "echo", "Soft · Sharp", -1.0, 1.0, 0.0, kCurveLin, 0, 0, "echo.tone", nullptr, 0, ""},
    {kParamModulatable, "echo", "Time", 0.0, 2.0, 0.0, kCurveSkew, 2.0, 0, "echo.time", nullptr, 0, " bar"},
    {kParamStepped, "echo", "Bound", 0.0, 3.0, 0.0, kCurveLin, 0, 0, "echo.boundMode", kEchoBoundmodeLabels, 4, ""},
    {kParamStepped | kParamModulatable, "echo", "Blend", 0.0, 5.0, 0.0, kCurveLin, 0, 0, "echo.blend", kEchoBlendLabels, 6, ""},
    {kParamStepped | kParamModulatable, "echo", "Ping", 0.0, 2.0, 0.0, kCurveLin, 0, 0, "echo.pingPong", kEchoPingpongLabels, 3, ""},
    {kParamStepped | kParamModulatable, "echo", "Freeze", 0.0, 1.0, 0.0, kCurveLin, 0, 0, "echo.freeze", kEchoFreezeLabels, 2, ""},
};

// Uses the index from paramIndex, so the first matching row wins. The pointer is into the static
// table and stays valid for the whole program.
const ParamInfo* findParam(std::string_view key) {
    const int i = paramIndex(key);
    return i < 0 ? nullptr : &VIREL_PARAMS[i];
}

// Linear scan comparing by content against each row's C-string key, so the cost grows with the
// table size and the match is case-sensitive.
int paramIndex(std::string_view key) {
    for (int i = 0; i < kParamCount; ++i) {
        if (key == VIREL_PARAMS[i].key) return i;
    }
    return -1;
}

// curve is unsigned, so a negative code passed in wraps to a large value and also yields "?".
const char* curveName(unsigned curve) {
    static const char* const kNames[] = {"lin", "exp", "skew", "biSkew", "expDown", "biExpDown"};
    return curve < 6 ? kNames[curve] : "?";
}

// The range tests come before rounding, and each stepped row has integer ends, so rounding never
// leaves the range. Levels (2..64) turns 5.5 into 6 and 70 into 64. Infinities clamp like any
// other out-of-range value. NaN returns def directly, without rounding.
double clampParam(const ParamInfo& info, double v) {
    if (std::isnan(v)) return info.def;
    if (v < info.min) return info.min;
    if (v > info.max) return info.max;
    return info.stepped() ? std::floor(v + 0.5) : v;
}

namespace {

// The negated comparisons would let NaN through, so it is tested first and mapped to 0, as are log
// or pow results that come out NaN.
double unitInterval(double t) {
    if (std::isnan(t) || t < 0.0) return 0.0;
    if (t > 1.0) return 1.0;
    return t;
}

}  // namespace

// Clamping first keeps the log arguments of the Exp curves positive and keeps each formula within
// its domain. The result is always in 0..1. Brightness (Exp, 0.25..4) maps 1.0 to log 4 / log 16 =
// 0.5.
double valueToNorm(const ParamInfo& info, double value) {
    const double a = clampParam(info, value);
    const double lo = info.min, hi = info.max, shape = info.shape, c = info.centre;
    double t = 0.0;
    switch (info.curve) {
    case kCurveLin:
        t = (a - lo) / (hi - lo);
        break;
    case kCurveExp:
        t = std::log(a / lo) / std::log(hi / lo);
        break;
    // Inverse of normToValue's pow(t, shape). Decay (0..1, shape 3) maps 0.125 to 0.125^(1/3) =
    // 0.5.
    case kCurveSkew:
        t = std::pow((a - lo) / (hi - lo), 1.0 / shape);
        break;
    case kCurveBiSkew: {
        // b is the control position of centre. Each side is a skew curve running outward from the
        // centre, so most control travel sits near the centre. For Zoom (shape 5, b = 0.5), 1.375,
        // which is halfway up in value, lands at 0.5 + 0.5 × 0.5^0.2 ≈ 0.935.
        const double b = (c - lo) / (hi - lo);
        if (a <= c)
            t = b * (1.0 - std::pow((c - a) / (c - lo), 1.0 / shape));
        else
            t = b + (1.0 - b) * std::pow((a - c) / (hi - c), 1.0 / shape);
        break;
    }
    case kCurveExpDown:
        // Logarithmic in the distance from centre: 0 at min and 1 at max. This needs centre beyond
        // both ends on the same side, otherwise the log argument goes negative and the NaN becomes
        // 0 in unitInterval.
        t = std::log((c - a) / (c - lo)) / std::log((c - hi) / (c - lo));
        break;
    case kCurveBiExpDown: {
        // r is the log-scaled distance of |a| from 0 toward centre, and the sign of a picks the
        // half. a = 0 gives r = 0, so t = 0.5. Amount 0.9 gives r = log 0.1 / log 0.001 = 1/3, so
        // t ≈ 0.667. Each BiExpDown row's range stays inside ±centre, so the log argument never
        // reaches zero.
        const double r = std::log((c - std::fabs(a)) / c) / std::log((c - hi) / c);
        t = a < 0 ? 0.5 - 0.5 * r : 0.5 + 0.5 * r;
        break;
    }
    // A curve code outside the six known codes reads as position 0.
    default:
        t = 0.0;
        break;
    }
    // Absorbs rounding that lands just outside 0..1 and any NaN left by the formulas.
    return unitInterval(t);
}

// Inverse of valueToNorm for the same curve. The input is clamped to 0..1 and the result passes
// through clampParam, so stepped rows snap to integers. Levels (Skew 2, 2..64) at t = 0.5 gives 2
// + 62 × 0.25 = 17.5, which becomes 18. Its position then reads back as sqrt(16/62) ≈ 0.508, so
// round trips on stepped rows are not exact.
double normToValue(const ParamInfo& info, double tIn) {
    const double t = unitInterval(tIn);
    const double lo = info.min, hi = info.max, shape = info.shape, c = info.centre;
    double v = lo;
    switch (info.curve) {
    case kCurveLin:
        v = lo + t * (hi - lo);
        break;
    case kCurveExp:
        v = lo * std::pow(hi / lo, t);
        break;
    case kCurveSkew:
        // shape > 1 spreads the low end over more travel. Text Size (shape 1.6, 0.02..0.6) at t =
        // 0.5 gives 0.02 + 0.58 × 0.33 ≈ 0.21.
        v = lo + (hi - lo) * std::pow(t, shape);
        break;
    case kCurveBiSkew: {
        // e is the control position of centre. The e > 0 and e < 1 guards avoid division by zero
        // when centre sits on an end. u runs from 1 at t = 0 to 0 at t = e, so t = 0 yields
        // exactly min.
        const double e = (c - lo) / (hi - lo);
        if (t <= e) {
            const double u = e > 0 ? (e - t) / e : 0.0;
            v = c - (c - lo) * std::pow(u, shape);
        } else {
            const double w = e < 1 ? (t - e) / (1.0 - e) : 0.0;
            v = c + (hi - c) * std::pow(w, shape);
        }
        break;
    }
    case kCurveExpDown:
        // Inverse of the ExpDown position: t = 0 gives min, and t = 1 gives c − (c − hi) = max.
        v = c - (c - lo) * std::pow((c - hi) / (c - lo), t);
        break;
    case kCurveBiExpDown: {
        // s runs −1..1 from the control position. d falls from 1 at s = 0, giving value 0, to
        // 0.001 at |s| = 1, giving ±0.999. t = 0.75 gives s = 0.5, d ≈ 0.0316 and value ≈ 0.968.
        // The lower half mirrors this below zero.
        const double s = 2.0 * t - 1.0;
        const double d = std::pow((c - hi) / c, std::fabs(s));
        v = s < 0 ? c * d - c : c - c * d;
        break;
    }
    // An unknown curve code gives min before the final clamp.
    default:
        v = lo;
        break;
    }
    // Also rounds stepped rows and catches float error just past either end.
    return clampParam(info, v);
}

// A labelled row always shows its label, whatever its unit: Window's "steps" unit never appears.
// The return value is snprintf's, so a result of size or more means the text was cut short.
int value_to_text(const ParamInfo& info, double v, char* buffer, size_t size) {
    if (info.labels && info.labelCount > 0) {
        const int n = info.labelCount;
        // Truncation toward zero of v + 0.5, done in double so huge values cannot overflow int.
        const double r = std::trunc(v + 0.5);
        // The index is clamped into 0..n−1. 2.6 gives trunc(3.1) = 3, and −0.7 gives trunc(−0.2) =
        // −0, which is not < 0, so index 0. NaN or negatives select the first label, and values
        // past the end select the last.
        int i = 0;
        if (std::isnan(r) || r < 0)
            i = 0;
        else if (r >= n)
            i = n - 1;
        else
            i = static_cast<int>(r);
        // Passing the label through "%s" keeps any % in label text from being read as a format.
        return std::snprintf(buffer, size, "%s", info.labels[i]);
    }
    // Percent rows store a fraction and show it scaled by 100: 0.75 prints as "75.0 %". "%%" emits
    // the literal sign.
    if (std::strcmp(info.unit, "%") == 0) return std::snprintf(buffer, size, "%.1f %%", v * 100.0);
    // Rounded to a whole pixel: Thickness 1.6 prints as "2 px".
    if (std::strcmp(info.unit, "px") == 0) return std::snprintf(buffer, size, "%.0f px", v);
    if (std::strcmp(info.unit, "°") == 0) return std::snprintf(buffer, size, "%.2f°", v);
    if (std::strcmp(info.unit, "×") == 0) return std::snprintf(buffer, size, "%.3f×", v);
    // Any other unit, including " bar", falls through here and is not appended. %.4g gives at most
    // four significant digits, so 0.006 prints as "0.006" and 12345 as "1.234e+04".
    return std::snprintf(buffer, size, "%.4g", v);
}

}  // namespace virel
