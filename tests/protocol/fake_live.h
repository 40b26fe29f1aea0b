/*
 * Stands in for a live source behind the SourceControl interface. Every load is refused, transport
 * calls are only counted, and each state query returns a fixed value except the fit mode, which
 * setFit stores and fit returns.
 */
#pragma once
// A live source as the feed is to the protocol: no transport, no loads, its own state text.
#include <optional>
#include <string>

#include "sources/source.h"

namespace virel::test {

class FakeLive final : public SourceControl {
public:
    // Refuses every load and sets the error text to "live", so a caller that tries to load a clip
    // into this source sees a failure.
    bool load(const std::string&, std::string& e) override {
        e = "live";
        return false;
    }
    // Each transport call only bumps transport, so a test can read the counter to see whether any
    // call reached the live source.
    void play() override { ++transport; }
    void pause() override { ++transport; }
    void seek(double) override { ++transport; }
    void setLoop(bool) override { ++transport; }
    void setRate(float) override { ++transport; }
    void setFit(FitMode m) override { fitMode = m; }
    std::string kind() const override { return "feed"; }
    std::string path() const override { return ""; }
    bool loaded() const override { return true; }
    bool ready() const override { return false; }
    bool playing() const override { return true; }
    bool looping() const override { return false; }
    float rate() const override { return 1; }
    double position() const override { return 0; }
    double duration() const override { return 0; }
    int width() const override { return 0; }
    int height() const override { return 0; }
    double displayAspect() const override { return 0; }
    FitMode fit() const override { return fitMode; }
    bool live() const override { return true; }
    // Returns an engaged but default-built request, so callers that check for a live request
    // always find one.
    std::optional<LiveRequest> liveRequest() const override { return LiveRequest{}; }

    int transport = 0;
    FitMode fitMode = FitMode::Fit;
};

}  // namespace virel::test
