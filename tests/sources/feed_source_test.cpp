// The feed source against the feed-peer simulator, on an injected clock: subscription text,
// live, stalled, refused and re-subscribed, lost, hand-offs, request changes on an open
// connection, and requests changed from two threads at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "sources/feed_sim_peer.h"
#include "sources/feed_source.h"

namespace virel {
namespace {

using namespace std::chrono_literals;
using test::FeedSimPeer;

bool eventually(const std::function<bool()>& what, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (what()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return what();
}

class FeedSourceTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    // A small panel keeps the simulator's JPEGs cheap; "deck" keeps its designed size.
    void start(FeedSource& feed, int simPort, bool smallDeck = true) {
        FeedEnv env;
        env.decode = [this](const uint8_t* b, size_t n, FeedImage& out, std::string& error) {
            return decoder_.decode(b, n, out, error);
        };
        env.linkHost = [this] {
            std::lock_guard<std::mutex> lock(linkMutex_);
            return link_;
        };
        env.client.nowNs = [this] { return clockNs_.load(); };
        env.port = simPort;
        env.panelWidth = 48;
        env.panelHeight = 32;
        if (smallDeck) {
            env.deckWidth = 64;
            env.deckHeight = 36;
        }
        feed.setEnv(env);
    }
    LiveRequest request(int port, const std::string& panel = "deck", int onkaChannel = -1) {
        LiveRequest r;
        r.endpoint = port ? "127.0.0.1:" + std::to_string(port) : "auto";
        r.panel = panel;
        r.onkaChannel = onkaChannel;
        return r;
    }
    void choose(FeedSource& feed, const LiveRequest& r) {
        std::string error;
        ASSERT_TRUE(feed.choose(r, error)) << error;
    }
    // Started on the simulator's port and showing its "deck".
    void open(FeedSource& feed, FeedSimPeer& sim) {
        start(feed, sim.port());
        choose(feed, request(sim.port()));
    }
    void advanceMs(uint64_t ms) { clockNs_.fetch_add(ms * 1000000ULL); }
    static bool stateIs(FeedSource& feed, FeedLiveState s) { return feed.liveStateValue() == s; }
    void setLink(const std::string& host, bool ok) {
        std::lock_guard<std::mutex> lock(linkMutex_);
        link_ = {host, ok};
    }

    FeedJpegDecoder decoder_;
    std::atomic<uint64_t> clockNs_{1000000000000ULL};
    std::mutex linkMutex_;
    FeedLinkHost link_;
};

TEST_F(FeedSourceTest, SubscribesGoesLiveStallsAfterTheSilenceAndIsLostAfterFrames) {
    FeedSimPeer sim;
    ASSERT_GT(sim.port(), 0);
    FeedSource feed(0);
    start(feed, sim.port(), false);
    choose(feed, request(sim.port()));
    EXPECT_EQ(*feed.liveState(), "connecting");
    ASSERT_TRUE(sim.waitCount("subscribe ", 1, 5000));
    EXPECT_EQ(sim.subscriptions()[0],
              R"({"type":"video-subscribe","stream":0,"panel":"deck","width":1280,"height":720,"fps":15})");
    ASSERT_TRUE(eventually([&] { return feed.ready(); }));
    EXPECT_EQ(*feed.liveState(), "live");
    EXPECT_EQ(feed.width(), 1280);
    EXPECT_EQ(feed.height(), 720);
    EXPECT_NEAR(feed.displayAspect(), 16.0 / 9.0, 1e-9);
    EXPECT_TRUE(feed.takeChanged());
    EXPECT_TRUE(feed.takeGeometryChanged());
    std::unique_ptr<FeedImage> img;
    ASSERT_TRUE(eventually([&] { return (img = feed.takeNewest()) != nullptr; }));
    EXPECT_EQ(img->width, 1280);
    EXPECT_EQ(img->receivedNs, clockNs_.load());
    EXPECT_GT(img->barStamp, 0.0);

    ASSERT_TRUE(sim.command("stall"));
    std::this_thread::sleep_for(200ms);  // frames already on the wire arrive at the frozen clock
    advanceMs(999);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*feed.liveState(), "live") << "no peer fps: the panel rate's three intervals are under 1 s";
    advanceMs(2);
    ASSERT_TRUE(eventually([&] { return stateIs(feed, FeedStalled); }));
    EXPECT_TRUE(feed.takeChanged());

    ASSERT_TRUE(sim.command("close"));
    ASSERT_TRUE(eventually([&] { return stateIs(feed, FeedLost); }));
    // Reconnect attempts while lost keep it lost until a frame arrives.
    ASSERT_TRUE(sim.command("refuse"));
    advanceMs(300);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*feed.liveState(), "lost");
}

TEST_F(FeedSourceTest, PeerFpsStretchesTheStallWindow) {
    FeedSimPeer sim;
    FeedSource feed(1);
    start(feed, sim.port());
    ASSERT_TRUE(sim.command("stream 1"));
    choose(feed, request(sim.port(), "mixer"));
    ASSERT_TRUE(sim.waitCount("subscribe ", 1, 5000));
    EXPECT_EQ(sim.subscriptions()[0],
              R"({"type":"video-subscribe","stream":1,"panel":"mixer","width":48,"height":32,"fps":30})");
    ASSERT_TRUE(eventually([&] { return feed.ready(); }));
    ASSERT_TRUE(sim.command("state 1"));
    ASSERT_TRUE(sim.command("stall"));
    std::this_thread::sleep_for(200ms);
    advanceMs(2999);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*feed.liveState(), "live");
    advanceMs(2);
    EXPECT_TRUE(eventually([&] { return stateIs(feed, FeedStalled); }));
}

TEST_F(FeedSourceTest, PeerClosingBeforeFramesIsRefusedAndRetriedAfterThreeSeconds) {
    FeedSimPeer sim({"--close-before"});
    FeedSource feed(0);
    open(feed, sim);
    ASSERT_TRUE(eventually([&] { return stateIs(feed, FeedRefused); }));
    EXPECT_EQ(sim.count("connected "), 1u) << sim.output();
    advanceMs(2990);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sim.count("connected "), 1u) << "back-off after a refusal is retryMs";
    advanceMs(20);
    ASSERT_TRUE(sim.waitCount("connected ", 2, 3000));
    // The next session that delivers frames makes it live.
    ASSERT_TRUE(sim.command("closebefore off"));
    advanceMs(3010);
    EXPECT_TRUE(eventually([&] { return stateIs(feed, FeedLive); }));
}

TEST_F(FeedSourceTest, RefusedUpgradeShowsRefused) {
    FeedSimPeer sim({"--refuse"});
    FeedSource feed(0);
    open(feed, sim);
    EXPECT_TRUE(eventually([&] { return stateIs(feed, FeedRefused); }));
    EXPECT_FALSE(feed.ready());
}

TEST_F(FeedSourceTest, VideoErrorRefusesAndResubscribesEveryRetryInterval) {
    FeedSimPeer sim;
    FeedSource feed(0);
    open(feed, sim);
    ASSERT_TRUE(eventually([&] { return stateIs(feed, FeedLive); }));
    ASSERT_TRUE(sim.command("error no such panel"));
    ASSERT_TRUE(eventually([&] { return stateIs(feed, FeedRefused); }));
    const size_t subs = sim.count("subscribe ");
    advanceMs(3001);
    ASSERT_TRUE(sim.waitCount("subscribe ", subs + 1, 3000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.count("subscribe "), subs + 1) << "once per interval";
    advanceMs(3001);
    ASSERT_TRUE(sim.waitCount("subscribe ", subs + 2, 3000));
    // An error for the other stream is ignored; a video-state and frames bring it back.
    ASSERT_TRUE(sim.command("state 30"));
    EXPECT_TRUE(eventually([&] { return stateIs(feed, FeedLive); }));
    EXPECT_EQ(sim.count("connected "), 1u);
}

TEST_F(FeedSourceTest, ErrorForTheOtherStreamIsIgnored) {
    FeedSimPeer sim({"--stream", "1"});
    FeedSource feed(0);
    open(feed, sim);
    ASSERT_TRUE(eventually([&] { return stateIs(feed, FeedLive); }));
    ASSERT_TRUE(sim.command("error not yours"));
    std::this_thread::sleep_for(150ms);
    EXPECT_NE(feed.liveStateValue(), FeedRefused);
}

TEST_F(FeedSourceTest, RequestChangesOnTheOpenConnection) {
    FeedSimPeer sim;
    FeedSource feed(0);
    open(feed, sim);
    ASSERT_TRUE(sim.waitCount("subscribe ", 1, 5000));
    choose(feed, request(sim.port()));  // the same request again sends nothing
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sim.count("subscribe "), 1u);
    choose(feed, request(sim.port(), "mixer"));
    ASSERT_TRUE(sim.waitCount("subscribe ", 2, 3000));
    EXPECT_EQ(sim.subscriptions()[1],
              R"({"type":"video-subscribe","stream":0,"panel":"mixer","width":48,"height":32,"fps":30})");
    // Following the rack channel's instrument channel.
    feed.setFollowChannel(3);
    ASSERT_TRUE(sim.waitCount("subscribe ", 3, 3000));
    EXPECT_NE(sim.subscriptions()[2].find(R"("channel":3,)"), std::string::npos) << sim.subscriptions()[2];
    feed.setFollowChannel(-1);
    ASSERT_TRUE(sim.waitCount("subscribe ", 4, 3000));
    EXPECT_EQ(sim.subscriptions()[3].find("channel"), std::string::npos);
    // A request naming its channel is not moved by the follow value.
    choose(feed, request(sim.port(), "mixer", 7));
    ASSERT_TRUE(sim.waitCount("subscribe ", 5, 3000));
    EXPECT_NE(sim.subscriptions()[4].find(R"("channel":7,)"), std::string::npos);
    feed.setFollowChannel(2);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sim.count("subscribe "), 5u);
    EXPECT_EQ(sim.count("connected "), 1u);
    ASSERT_TRUE(feed.liveRequest().has_value());
    EXPECT_EQ(feed.liveRequest()->onkaChannel, 7);

    // Another endpoint closes this connection and, after the session back-off, opens the new one.
    FeedSimPeer other;
    choose(feed, request(other.port()));
    EXPECT_EQ(*feed.liveState(), "connecting");
    EXPECT_TRUE(sim.waitCount("closed", 1, 3000));
    advanceMs(260);
    EXPECT_TRUE(other.waitCount("subscribe ", 1, 5000));
}

TEST_F(FeedSourceTest, MalformedFramesChangeNothing) {
    FeedSimPeer sim;
    FeedSource feed(0);
    start(feed, sim.port());
    ASSERT_TRUE(sim.command("stall"));
    choose(feed, request(sim.port()));
    ASSERT_TRUE(sim.waitCount("subscribe ", 1, 5000));
    // Refused by the frame checks, or meant for the other channel: none counts as a frame, so
    // the peer's close afterwards is a refusal, not a loss.
    ASSERT_TRUE(sim.command("bad short badMagic badVersion badFormat badSize notJpeg"));
    ASSERT_TRUE(sim.command("stream 1"));
    ASSERT_TRUE(sim.command("frames 2"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*feed.liveState(), "connecting");
    ASSERT_TRUE(sim.command("close"));
    EXPECT_TRUE(eventually([&] { return stateIs(feed, FeedRefused); }));
    EXPECT_FALSE(feed.ready());
    EXPECT_EQ(feed.width(), 0);
}

TEST_F(FeedSourceTest, UndecodableJpegsKeepThePreviousPicture) {
    FeedSimPeer sim;
    FeedSource feed(0);
    start(feed, sim.port());
    ASSERT_TRUE(sim.command("frames 1"));
    choose(feed, request(sim.port()));
    ASSERT_TRUE(eventually([&] { return feed.takeNewest() != nullptr; }));
    EXPECT_EQ(feed.width(), 64);
    feed.takeGeometryChanged();
    // A 42-byte-header JPEG declaring 65000x65000 and a truncated one, then a good frame.
    ASSERT_TRUE(sim.command("bad huge truncated huge"));
    // The peer sends the bad frames beside its frame loop, so on a loaded machine one can land
    // after the first good frame and, newest wins, replace it before it is decoded: a few good
    // frames make sure the last thing received is a good one.
    ASSERT_TRUE(sim.command("frames 3"));
    std::unique_ptr<FeedImage> img;
    ASSERT_TRUE(eventually([&] { return (img = feed.takeNewest()) != nullptr; })) << sim.output();
    EXPECT_EQ(img->width, 64);
    EXPECT_GE(img->tag, 1u);
    std::this_thread::sleep_for(300ms);  // the rest of the three frames
    while (auto later = feed.takeNewest()) EXPECT_EQ(later->width, 64);
    EXPECT_FALSE(feed.takeGeometryChanged());
}

TEST_F(FeedSourceTest, AutoFollowsTheAudioLinksHost) {
    FeedSimPeer sim;
    FeedSource feed(0);
    start(feed, sim.port());
    setLink("localhost", true);
    choose(feed, request(0));
    ASSERT_TRUE(sim.waitCount("subscribe ", 1, 5000));
    EXPECT_TRUE(eventually([&] { return feed.sameHost(); }));
    // localhost and 127.0.0.1 are one host: nothing happens at the host check.
    setLink("127.0.0.1", true);
    advanceMs(600);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sim.count("closed"), 0u);
    // The link moves to another machine: the feed leaves within one host check (and waits
    // out its back-off on the frozen clock before trying there).
    setLink("192.0.2.1", true);
    advanceMs(501);
    EXPECT_TRUE(sim.waitCount("closed", 1, 3000));
    EXPECT_FALSE(feed.sameHost());
}

TEST_F(FeedSourceTest, ReleaseStopsTheConnectionAndKeepsThePicture) {
    FeedSimPeer sim;
    FeedSource feed(0);
    open(feed, sim);
    ASSERT_TRUE(eventually([&] { return feed.ready(); }));
    feed.release();
    EXPECT_TRUE(sim.waitCount("closed", 1, 3000));
    EXPECT_FALSE(feed.loaded());
    EXPECT_TRUE(feed.ready());
    EXPECT_EQ(feed.width(), 64);
    // Choosing again starts over.
    choose(feed, request(sim.port()));
    EXPECT_TRUE(sim.waitCount("connected ", 2, 5000));
}

TEST(FeedSourceChoose, Refusals) {
    FeedSource feed(0);
    std::string error;
    LiveRequest camera;
    camera.kind = LiveRequest::Kind::Camera;
    EXPECT_FALSE(feed.choose(camera, error));
    EXPECT_EQ(error, "not a feed request");
    EXPECT_FALSE(feed.choose(LiveRequest{}, error));
    EXPECT_EQ(error, "this feed has no decoder");
    EXPECT_FALSE(feed.loaded());
    EXPECT_FALSE(feed.load("/x.mov", error));
    EXPECT_EQ(error, "a feed has no path");
}

TEST_F(FeedSourceTest, RequestsChangedWhileAnotherThreadReadsThem) {
    FeedSimPeer sim;
    FeedSource feed(0);
    start(feed, sim.port());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::optional<LiveRequest> r = feed.liveRequest();
            if (r && r->panel != "deck" && r->panel.rfind("panel-with-a-long-name-", 0) != 0) ADD_FAILURE() << r->panel;
            (void)feed.liveState();
            feed.setFollowChannel(static_cast<int>(clockNs_.load() % 3));
        }
    });
    for (int i = 0; i < 60; ++i) {
        LiveRequest r = request(sim.port(), i % 2 ? "deck" : "panel-with-a-long-name-" + std::to_string(i));
        choose(feed, r);
        if (i % 20 == 10) feed.release();
        feed.setFit(i % 3 == 0 ? FitMode::Fill : FitMode::Fit);
    }
    stop.store(true);
    reader.join();
    EXPECT_TRUE(feed.loaded());
}

}  // namespace
}  // namespace virel
