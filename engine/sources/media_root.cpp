// The clip name rules and the media root's text operations: pure functions, no file access.
#include <openssl/sha.h>

#include <algorithm>
#include <iterator>

#include "sources/media_library.h"

namespace virel {

namespace {
// Compared against the lower-cased extension, dot included.
constexpr const char* kClipExtensions[] = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi", ".mpg", ".mpeg"};
}  // namespace

bool isClipName(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".mp4", is not a clip.
    if (dot == std::string::npos || dot == 0) return false;
    // Only the last extension counts: "Show.Final.MOV" gives ".mov", which matches.
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(kClipExtensions), std::end(kClipExtensions), ext) != std::end(kClipExtensions);
}

// "a/b.mp4" passes. "a//b.mp4", "a/" and "a/.x/b.mp4" fail because a component is empty or starts
// with '.'.
bool isSafeClipPath(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // end equals start for an empty component. The path[start] test catches ".", ".." and
        // hidden names in one check.
        if (end == start || path[start] == '.') return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The hash covers the path bytes exactly, so names that differ only in case get different ids.
std::string clipIdFor(const std::string& path) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 6; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 15];
    }
    return id;
}

std::string MediaRoot::resolve(const std::string& name) const {
    if (name.empty()) return {};
    if (name[0] == '/' || root.empty()) return name;
    // Avoids a doubled separator when the root already ends in '/'.
    return root.back() == '/' ? root + name : root + "/" + name;
}

std::string MediaRoot::identify(const std::string& path) const {
    if (path.empty() || root.empty()) return path;
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // Example: root "/media/" trims to "/media", and "/media/a/b.mp4" gives "a/b.mp4". "/media"
    // itself and "/mediax/c.mp4" come back unchanged.
    if (path.size() > r.size() + 1 && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/')
        return path.substr(r.size() + 1);
    return path;
}

}  // namespace virel
