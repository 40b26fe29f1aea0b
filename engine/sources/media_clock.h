#pragma once
// The media clock of a clip: which media second is due at a host second. Plain value; the
// clip source keeps it under its own lock.
namespace virel {

struct MediaClock {
    // Position at host time `now`. Until a presented frame anchors the clock (start) or while it
    // is stopped, the position is the anchor itself.
    double at(double now) const {
        if (!started || !running) return anchor;
        return anchor + (now - anchorHost) * rate;
    }
    // Anchors the clock at the first presented frame, so the open and seek time never count.
    void start(double now, double media) {
        anchor = media;
        anchorHost = now;
        started = true;
    }
    void setRunning(bool on, double now) {
        rebase(now);
        running = on;
    }
    void setRate(double r, double now) {
        rebase(now);
        rate = r;
    }
    // Jumps to a media position; the clock waits for the frame at that position to anchor it.
    void seek(double media) {
        anchor = media;
        started = false;
    }

    bool running = false;
    bool started = false;
    double rate = 1;       // effective: negative plays backwards
    double anchor = 0;     // media seconds at anchorHost
    double anchorHost = 0; // host seconds

private:
    void rebase(double now) {
        anchor = at(now);
        anchorHost = now;
    }
};

}  // namespace virel
