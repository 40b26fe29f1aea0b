#pragma once
// SourceControl: what every channel source (a clip, a live feed) offers the control protocol,
// scene presets, the follower and the snapshot. LiveRequest: what a live source is asked to show.
//
// Threads: the control handler calls the transport and load operations on the server thread,
// the frame thread calls them from recalls and reads the state every frame. An implementation
// makes every operation safe against the other thread (the readers may see a state one
// command old, never a torn one).
#include <cstdint>
#include <optional>
#include <string>

#include "sources/fit_mode.h"

namespace virel {

struct LiveRequest {
    enum class Kind : int32_t { Feed = 0, Camera = 1 };
    Kind kind = Kind::Feed;
    std::string endpoint = "auto";  // "auto" or host:port of the peer serving the frames (feed)
    std::string panel = "deck";     // which of the peer's panels to show (feed)
    int32_t onkaChannel = -1;       // 0..11, or -1: the instrument channel the rack channel follows
    std::string device;             // capture device id (camera)
    bool fitGiven = false;
    FitMode fit = FitMode::Fit;     // applied only when fitGiven
};

class SourceControl {
public:
    virtual ~SourceControl() = default;

    // Opens a media file. False with a message; a failed load leaves the current one as it was.
    virtual bool load(const std::string& path, std::string& error) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds) = 0;
    virtual void setLoop(bool on) = 0;
    virtual void setRate(float rate) = 0;
    virtual void setFit(FitMode mode) = 0;

    virtual std::string kind() const = 0;  // "clip", "feed", ...
    virtual std::string path() const = 0;  // the path last loaded
    virtual bool loaded() const = 0;
    virtual bool ready() const = 0;        // the first picture of the current item is decoded
    virtual bool playing() const = 0;
    virtual bool looping() const = 0;
    virtual float rate() const = 0;
    virtual double position() const = 0;   // seconds
    virtual double duration() const = 0;   // seconds, 0 until known
    virtual int width() const = 0;         // pixels of the last picture, 0 before one
    virtual int height() const = 0;
    virtual double displayAspect() const = 0;  // width / height as shown, 0 before a picture
    virtual FitMode fit() const = 0;

    // Live sources (feed, camera) answer true, name their connection state and expose the
    // request they show; their transport operations do nothing.
    virtual bool live() const { return false; }
    virtual std::optional<std::string> liveState() const { return std::nullopt; }
    virtual std::optional<LiveRequest> liveRequest() const { return std::nullopt; }
};

}  // namespace virel
