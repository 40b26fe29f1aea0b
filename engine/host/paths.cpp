/*
 * Works out default locations: the install root from the executable's own path, data paths under
 * it or under HOME, and the host name.
 */
#include "host/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace virel {

std::string installRootFor(const std::string& exePath) {
    const size_t last = exePath.rfind('/');
    if (last == std::string::npos) return {};
    const std::string dir = exePath.substr(0, last);
    const std::string tail = "/engine/host";
    // For example /src/virel/engine/host/virel ends in engine/host and yields /src/virel;
    // /opt/virel/virel does not and yields /opt/virel.
    if (dir.size() >= tail.size() && dir.compare(dir.size() - tail.size(), tail.size(), tail) == 0) {
        // Strip the file name, "host" and "engine".
        std::string p = exePath;
        for (int k = 0; k < 3; ++k) {
            const size_t slash = p.rfind('/');
            if (slash == std::string::npos) return {};
            p.resize(slash);
        }
        return p;
    }
    return dir;
}

std::string virelInstallRoot() {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the n bytes it returned.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return installRootFor(std::string(buf, static_cast<size_t>(n)));
}

std::string defaultPresetDir() {
    const std::string root = virelInstallRoot();
    // An unknown root falls back to a path relative to the working directory.
    return root.empty() ? "presets" : root + "/presets";
}

std::string defaultAtlasPath() {
    const std::string root = virelInstallRoot();
    return (root.empty() ? std::string("engine") : root + "/engine") + "/atlas/atlas.png";
}

namespace {
std::string home() {
    const char* h = std::getenv("HOME");
    return h ? h : ".";
}
}  // namespace

std::string defaultMediaRoot() { return home() + "/qz-volumes/virel/clips"; }
std::string defaultClipMatches() { return home() + "/.tessolm/virel/clip-matches.json"; }
std::string defaultOnkaFxFile() { return home() + "/.tessolm/virel/onka-fx.json"; }

std::string hostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return {};
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace virel
