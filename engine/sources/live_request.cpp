/*
 * Validates a live-source request read from JSON. The action selects the kind, then
 * readLiveRequest fills a fresh LiveRequest, checking each member in turn, and writes the caller's
 * request only when every check passes. A camera needs a device. A feed takes an endpoint (default
 * "auto"), a panel (default "deck") and an optional onkaChannel. Either kind may carry a fit name.
 */
#include "sources/live_request.h"

#include <cmath>

#include "net/json.h"

namespace virel {

bool liveKindFromAction(const std::string& action, LiveRequest::Kind& kind) {
    if (action == "feed") {
        kind = LiveRequest::Kind::Feed;
        return true;
    }
    if (action == "camera") {
        kind = LiveRequest::Kind::Camera;
        return true;
    }
    return false;
}

bool liveEndpointValid(const std::string& e) {
    if (e == "auto") return true;
    // The port follows the last colon, so "[::1]:9000" passes with port 9000; a leading colon
    // means an empty host.
    const size_t colon = e.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        if (e[i] == ' ' || e[i] == '"' || e[i] == '/') return false;
    }
    const std::string port = e.substr(colon + 1);
    // Five digits at most keeps value small before the range check, which rejects "0" and "70000".
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + (ch - '0');
    }
    return value >= 1 && value <= 65535;
}

bool readLiveRequest(const JsonObject& o, LiveRequest::Kind kind, LiveRequest& request, std::string& code,
                     std::string& message) {
    LiveRequest r;
    r.kind = kind;
    if (kind == LiveRequest::Kind::Camera) {
        r.device = o.str("device", "");
        if (r.device.empty()) {
            code = "missingDevice";
            message = "a camera needs a device id (cameraList)";
            return false;
        }
    } else {
        r.endpoint = o.str("endpoint", "auto");
        if (!liveEndpointValid(r.endpoint)) {
            code = "badEndpoint";
            message = "endpoint must be \"auto\" or host:port, not \"" + r.endpoint + "\"";
            return false;
        }
        r.panel = o.str("panel", "deck");
        if (r.panel.empty()) {
            code = "badPanel";
            message = "a feed needs a panel";
            return false;
        }
        const JsonValue* ch = o.find("onkaChannel");
        // An explicit null counts as absent and keeps the default, so the channel follows. 3.0
        // passes, while 3.5 and 12 fail.
        if (ch && ch->kind != JsonValue::Null) {
            const bool whole = ch->kind == JsonValue::Number && ch->number >= 0 && ch->number <= 11 &&
                               ch->number == std::floor(ch->number);
            if (!whole) {
                code = "badOnkaChannel";
                message = "onkaChannel is 0-11, or absent for the one this channel follows";
                return false;
            }
            r.onkaChannel = static_cast<int32_t>(ch->number);
        }
    }
    if (const JsonValue* fit = o.find("fit")) {
        // A fit that is not a string becomes the empty name, which fails the lookup and leaves the
        // message empty.
        const std::string name = fit->kind == JsonValue::String ? fit->text : std::string();
        FitMode mode;
        if (!fitModeFromName(name, mode)) {
            code = "unknownFit";
            message = name;
            return false;
        }
        r.fitGiven = true;
        r.fit = mode;
    }
    request = std::move(r);
    return true;
}

}  // namespace virel
