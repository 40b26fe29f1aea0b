#pragma once
// Reading a request to show a live source, shared by the control protocol's "setSource" and by
// scene presets.
#include <string>

#include "sources/source.h"

namespace virel {

class JsonObject;

// "feed" and "camera"; false for anything else, leaving kind unchanged.
bool liveKindFromAction(const std::string& action, LiveRequest::Kind& kind);

// "auto", or host:port with a non-empty host free of spaces, quotes and slashes and a port of
// 1 to 5 digits in 1..65535.
bool liveEndpointValid(const std::string& endpoint);

// Reads the request's members for the given kind. On failure the request is unchanged and
// code/message name the problem ("missingDevice", "badEndpoint", "badPanel", "badOnkaChannel",
// "unknownFit").
bool readLiveRequest(const JsonObject& object, LiveRequest::Kind kind, LiveRequest& request, std::string& code,
                     std::string& message);

}  // namespace virel
