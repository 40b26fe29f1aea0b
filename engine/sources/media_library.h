#pragma once
// The media root and the library of clips under it. Clients and presets name a clip by its
// path relative to the root, so the same names work on another machine with another root.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace virel {

// The extension (from the last ".", ASCII lower-cased) is a movie's, and that "." is not the
// first character.
bool isClipName(const std::string& name);
// Not empty, relative, no "\" or NUL, and every "/"-separated component non-empty and not
// beginning with "." (no ".", "..", hidden names, doubled or trailing slashes).
bool isSafeClipPath(const std::string& path);
// The first 6 bytes of the SHA-1 of the name, as 12 lower-case hex digits.
std::string clipIdFor(const std::string& path);

// Pure text operations; immutable after start-up.
struct MediaRoot {
    std::string root;
    // A name joined to the root; absolute names and an empty root pass unchanged. No checks:
    // a control client's "load" opens whatever file the performer picked.
    std::string resolve(const std::string& name) const;
    // The inverse: a path under the root made root-relative, anything else unchanged.
    std::string identify(const std::string& path) const;
};

// Whether the clip a ranking names can be played: a regular file at root.resolve(name). A
// missing file, a folder or any error gives false.
bool clipFileExists(const MediaRoot& root, const std::string& name);

struct ClipInfo {
    int32_t width = 0;   // pixels as displayed (rotation applied)
    int32_t height = 0;
    double duration = 0; // seconds; 0 when unknown
    double sampleAspect = 1;  // pixel width / pixel height
    int32_t rotation = 0;     // clockwise degrees applied to reach the displayed size
};

// The protocol's view of the library. Its calls run on the control thread without the rack
// lock, and randomClip on the clip chooser's threads.
class MediaControl {
public:
    virtual ~MediaControl() = default;
    virtual std::string listJson() = 0;
    virtual bool probe(const std::string& name, ClipInfo& info, std::string& id) = 0;
    virtual std::string randomClip(const std::string& exclude) = 0;
    virtual std::string thumbnail(const std::string& name, std::string& id) = 0;
};

class MediaLibrary final : public MediaControl {
public:
    struct Row {
        std::string path;  // root-relative, "/"-separated
        int64_t bytes = 0;
    };
    using ProbeFn = std::function<bool(const std::string& file, ClipInfo& info)>;
    using ThumbFn = std::function<std::string(const std::string& file, int maxWidth)>;

    MediaLibrary(std::string root, ProbeFn probe, ThumbFn thumb)
        : root_(std::move(root)), probe_(std::move(probe)), thumb_(std::move(thumb)) {}

    // The file of a clip name: a safe clip path naming a regular file under the root; else "".
    std::string resolve(const std::string& name) const;
    // Every clip under the root, by name in byte order. Hidden folders (".thumbs") are not
    // entered, a folder is entered once however many links lead to it, and names that are not
    // valid UTF-8 are left out (no client could read them back).
    std::vector<Row> rows() const;

    std::string listJson() override;
    bool probe(const std::string& name, ClipInfo& info, std::string& id) override;
    // Cached in root/.thumbs/<id>.jpg, written once and atomically.
    std::string thumbnail(const std::string& name, std::string& id) override;
    std::string randomClip(const std::string& exclude) override;

private:
    // fixed after construction
    const std::string root_;
    const ProbeFn probe_;
    const ThumbFn thumb_;

    std::mutex randomMutex_;
    uint32_t random_ = 0;  // guarded by randomMutex_; 0 until first used
};

// Probes a clip file with the decoder: displayed size, duration, sample aspect and rotation.
// Bounded in bytes read. False when the file has no decodable video.
bool virelProbeClip(const std::string& file, ClipInfo& info);
// A JPEG (quality 70) of the picture at a tenth of the clip, at most maxWidth wide, upright and
// with its display aspect. Bounded in bytes read and pictures decoded. Empty on failure.
std::string virelClipThumbnail(const std::string& file, int maxWidth);

}  // namespace virel
