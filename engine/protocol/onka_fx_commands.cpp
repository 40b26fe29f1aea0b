// The instrument effect mapping's commands.
#include <cmath>

#include "protocol/control_internal.h"

namespace virel {
namespace {

// Not finite counts as absent, like every number from a client.
double numberOr(const JsonObject& msg, std::string_view name, double def) {
    const double v = msg.num(name, def);
    return std::isfinite(v) ? v : def;
}

}  // namespace

// One handler serves every effect-mapping event, chosen by the message's own "event" name. An
// unmatched name leaves `ok` false and is answered like a failed change. On success the whole
// mapping is broadcast through fx->encode.
void cmdOnkaFx(Cmd& c) {
    OnkaFxControl* fx = c.ctx.onkaFx;
    if (!fx) return c.error("noOnkaFx", "this engine does not load onka's effects");
    const std::string name = c.msg.str("event");
    const std::string id = c.msg.str("id");
    bool ok = false;
    if (name == "setOnkaFx") {
        ok = fx->setOn(id, c.msg.flag("on", true));
    } else if (name == "setOnkaFxStart") {
        ok = fx->setStart(id, c.msg.str("key"), numberOr(c.msg, "value", 0));
    } else if (name == "clearOnkaFxStart") {
        ok = fx->clearStart(id, c.msg.str("key"));
    } else if (name == "setOnkaFxLayer") {
        ok = fx->setLayer(id, c.msg.str("effect"), c.msg.flag("on", true));
    } else if (name == "setOnkaFxGate") {
        ok = fx->setGate(id, numberOr(c.msg, "onBelowHz", 0), numberOr(c.msg, "onAboveHz", 0));
    } else if (name == "setOnkaFxRow") {
        // The depth defaults to 0.5 and is clamped to -1..1: 1.4 becomes 1, and -3 becomes -1.
        const double depth = std::fmin(std::fmax(numberOr(c.msg, "depth", 0.5), -1.0), 1.0);
        // A missing index reaches setRow as -1, and setRow decides what that means.
        ok = fx->setRow(id, c.intField("index", -1), c.msg.str("onka"), c.msg.str("key"), depth,
                        c.msg.str("curve", "lin"), numberOr(c.msg, "follow", 0));
    } else if (name == "clearOnkaFxRow") {
        ok = fx->clearRow(id, c.intField("index", -1));
    }
    if (!ok) return c.error("badOnkaFx", name + ": no such effect, row, layer, or Virel parameter");
    c.out.broadcast(fx->encode());
}

}  // namespace virel
