#pragma once
// Where the engine finds its data when the command line does not say.
#include <string>

namespace virel {

// The folder that holds presets/ and engine/atlas/: the executable's folder, or, when the
// executable sits in engine/host of a checkout, the checkout's root. Empty if unknown.
std::string virelInstallRoot();
// Same rule for a given executable path (what virelInstallRoot applies to /proc/self/exe).
std::string installRootFor(const std::string& exePath);

std::string defaultPresetDir();
std::string defaultAtlasPath();
std::string defaultMediaRoot();
std::string defaultClipMatches();
std::string defaultOnkaFxFile();
std::string hostName();

}  // namespace virel
