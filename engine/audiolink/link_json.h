#pragma once
// Reading numbers the instrument sends: only finite numbers count, and conversions to narrower
// types saturate instead of overflowing.
#include <string_view>

namespace virel {

class JsonObject;

// The member's number when it is a number and finite, else def.
double linkNum(const JsonObject& o, std::string_view name, double def);
// A double narrowed to float, clamped to float's finite range; NaN stays NaN.
float narrowToFloat(double v);

}  // namespace virel
