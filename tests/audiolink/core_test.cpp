// The audio link's receiving core without sockets: instrument messages fed with an explicit
// clock, and what reaches the bus, the callbacks and the reported state.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "audiolink/audio_link_core.h"
#include "audiolink/recording_bus.h"

namespace {

using virel::AudioLinkCore;
using virel::Trigger;
using virel::test::RecordingBus;

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSec = 1000000000ull;
// Messages fed without an explicit time arrive at kT0, which is why the telemetry cases expect
// every written lane stamped kT0. It is far from 0 and 1, so a stamp of 1 (a released lane) can be
// told apart from a real one.
constexpr uint64_t kT0 = 100 * kSec;

// Each test case builds a fresh Rig, so counters, clock map and lane writes never carry from one
// case to the next.
struct Rig : virel::test::CoreRig {
    Rig() : CoreRig(kT0) {}
};

// Only protocol 2 and later name the engine. Protocol 1, sent under "event", leaves both at their
// defaults. A missing engine name means onka2, and so does "onka" under protocol 2. 2.9 is cut
// down to 2. Non-finite, huge, negative, zero and string protocols are all rejected. feed still
// returns true for every case.
TEST(LinkCore, HelloDecidesKindAndProtocolFromProtocol2On) {
    struct Case {
        const char* msg;
        int kind;
        int protocol;
    };
    const Case cases[] = {
        {R"({"event":"hello","protocol":1,"engine":"mivra"})", virel::kEngineUnknown, 0},
        {R"({"type":"hello","protocol":2,"engine":"mivra"})", virel::kEngineMivra, 2},
        {R"({"type":"hello","protocol":2})", virel::kEngineOnka2, 2},
        {R"({"type":"hello","protocol":2.9,"engine":"onka"})", virel::kEngineOnka2, 2},
        {R"({"type":"hello","protocol":1e999,"engine":"mivra"})", virel::kEngineUnknown, 0},
        {R"({"type":"hello","protocol":1e300,"engine":"mivra"})", virel::kEngineUnknown, 0},
        {R"({"type":"hello","protocol":-1e999})", virel::kEngineUnknown, 0},
        {R"({"type":"hello","protocol":-0})", virel::kEngineUnknown, 0},
        {R"({"type":"hello","protocol":"2"})", virel::kEngineUnknown, 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        EXPECT_TRUE(rig.feed(c.msg)) << c.msg;
        EXPECT_EQ(rig.core.engineKind.load(), c.kind) << c.msg;
        EXPECT_EQ(rig.core.protocol.load(), c.protocol) << c.msg;
    }
}

// Not JSON, a bare array, an object with neither key, and empty keys give four parse errors. An
// unknown type is counted as a message but not as an error, so the totals are 5 messages and 4
// errors.
TEST(LinkCore, MessagesThatAreNotUnderstoodCountAsParseErrors) {
    Rig rig;
    for (const char* bad : {"not json", "[1,2]", R"({"value":1})", R"({"event":"","type":""})"}) rig.feed(bad);
    rig.feed(R"({"type":"somethingNew","x":1})");
    EXPECT_EQ(rig.core.parseErrors.load(), 4u);
    EXPECT_EQ(rig.core.messages.load(), 5u);
}

// Lane values written by one telemetry message; NaN means the lane must not be written.
struct TelemetryCase {
    const char* msg;
    int kind;
    float level, bass, mid, high, bpm, beatPhase, barPhase;
};

// Worked cases: a mivra peak list [0.2, 0.7, -1] gives level 0.7. clockBeat 5.25 gives beat phase
// 0.25 and bar phase 5.25 / 4 = 1.3125, so 0.3125. Onka bpm -128 is written as 128. A bpm of 0
// falls back to the stutter's 90. A meter key holding a string or non-finite value is still
// written, as 0, while non-finite tempo and beat are not written at all.
TEST(LinkCore, TelemetryOfEachDialectWritesItsLanes) {
    const float no = NAN;
    const TelemetryCase cases[] = {
        {R"({"type":"telemetry","peak":[0.2,0.7,-1],"clockBeat":5.25})", virel::kEngineMivra, 0.7f, no, no, no, no,
         0.25f, 0.3125f},
        {R"({"event":"telemetry","dac":{"out":{"peak":0.6,"lo":0.3}},"masterPhasor":{"bpm":-128,"pos":2.75}})",
         virel::kEngineOnka, 0.6f, 0.3f, no, no, 128, no, 0.75f},
        {R"({"event":"telemetry","masterPhasor":{"bpm":0},"stutter":{"onsetBpm":90}})", virel::kEngineOnka, no, no, no,
         no, 90, no, no},
        {R"({"type":"telemetry","meters":{"output":0.5}})", virel::kEngineOnka2, 0.5f, no, no, no, no, no, no},
        {R"({"type":"telemetry","meters":{"low":"x","high":0.25},"tempo":0,"position":3.5})", virel::kEngineOnka2, no,
         0, no, 0.25f, no, no, 0.5f},
        {R"({"type":"telemetry","tempo":-140})", virel::kEngineUnknown, no, no, no, no, no, no, no},
        // Numbers that are not finite count as absent; huge ones saturate.
        {R"({"type":"telemetry","meters":{"output":1e999,"low":-1e999,"mid":1e300,"high":-0},"tempo":1e999,"position":1e300})",
         virel::kEngineOnka2, 0, 0, FLT_MAX, 0, no, no, 0},
        {R"({"type":"telemetry","peak":[1e999,-1e999,1e300],"clockBeat":1e999})", virel::kEngineMivra, FLT_MAX, no, no,
         no, no, no, no},
        {R"({"event":"telemetry","dac":{"out":{"peak":1e999}},"masterPhasor":{"bpm":1e999,"pos":-1e999}})",
         virel::kEngineOnka, 0, no, no, no, no, no, no},
    };
    // Each expected lane must be written exactly once; a lane that should stay untouched must see
    // no write.
    for (const TelemetryCase& c : cases) {
        Rig rig;
        rig.feed(c.msg);
        EXPECT_EQ(rig.core.engineKind.load(), c.kind) << c.msg;
        const float want[] = {c.level, c.bass, c.mid, c.high, c.bpm, c.beatPhase, c.barPhase};
        for (int lane = 0; lane < 7; ++lane) {
            const RecordingBus::Lane got = rig.bus.lane(lane);
            if (std::isnan(want[lane])) {
                EXPECT_EQ(got.writes, 0) << c.msg << " lane " << lane;
            } else {
                EXPECT_EQ(got.writes, 1) << c.msg << " lane " << lane;
                EXPECT_FLOAT_EQ(got.value, want[lane]) << c.msg << " lane " << lane;
                EXPECT_EQ(got.timeNs, kT0) << c.msg;
            }
        }
    }
}

// The lane carries the tempo's magnitude: -140 arrives, and both the bus clock and the reported
// bpm read 140.
TEST(LinkCore, OnkaTempoSetsTheClockAndIsReported) {
    Rig rig;
    rig.feed(R"({"type":"telemetry","tempo":-140,"position":0})");
    EXPECT_DOUBLE_EQ(rig.bus.tempo, 140);
    EXPECT_FLOAT_EQ(rig.core.reportedBpm.load(), 140);
}

// The clock a feed's pictures are measured against: tempo and position each keep the time they
// arrived, a message without one keeps the other's, and a disconnect forgets both.
TEST(LinkCore, TheInstrumentsClockIsKeptForTheFrameThread) {
    // Before any message the snapshot exists but is invalid.
    Rig rig;
    virel::AudioClockSnapshot clock;
    ASSERT_TRUE(rig.core.tryClockSnapshot(clock));
    EXPECT_FALSE(clock.valid);
    rig.feed(R"({"type":"telemetry","meters":{"output":0.5},"tempo":-140,"position":12.5})");
    rig.feed(R"({"type":"telemetry","meters":{"output":0.5},"position":12.75})", kT0 + 100 * kMs);
    rig.feed(R"({"type":"telemetry","meters":{"output":0.5},"tempo":1e999,"position":1e999})", kT0 + 200 * kMs);
    ASSERT_TRUE(rig.core.tryClockSnapshot(clock));
    EXPECT_TRUE(clock.valid);
    // Unlike the lane, the clock keeps the signed tempo. tempoNs stays at kT0 because the second
    // message has no tempo and the third's is non-finite. The position comes from the second
    // message, which arrived at +100 ms.
    EXPECT_EQ(clock.bpm, -140);
    EXPECT_EQ(clock.tempoNs, kT0);
    EXPECT_EQ(clock.bars, 12.75);
    EXPECT_EQ(clock.positionNs, kT0 + 100 * kMs);
    // A disconnect invalidates the snapshot and clears the tempo to 0.
    rig.core.disconnected(kT0 + kSec);
    ASSERT_TRUE(rig.core.tryClockSnapshot(clock));
    EXPECT_FALSE(clock.valid);
    EXPECT_EQ(clock.bpm, 0);
}

// bands is what onsetState announces, bandIn the event's band, and band the band expected on the
// trigger.
struct OnsetCase {
    int bands;
    float trimMs;
    int bandIn;
    uint64_t dueAfterMs;
    int band;
};

// Trace: blockPos 1000 is stamped at tHost 1 s, and the event sits at pos 1480, which is 480
// samples at 48 kHz, or 10 ms later. Arrival at 1 s makes the offset 0, so the onset falls due at
// 1 s + 10 ms + trim. With one band every onset maps to band 0. With two or three bands, input 0
// becomes 1, 1 becomes 2 and 2 becomes 3, and -1 becomes 0.
TEST(LinkCore, OnsetsAreShapedAndDeliveredAtTheirStampPlusTrim) {
    const OnsetCase cases[] = {
        {1, 0, 2, 10, 0}, {1, 20, 2, 30, 0}, {3, 0, 2, 10, 3}, {3, 0, 0, 10, 1}, {2, 0, 1, 10, 2}, {3, 0, -1, 10, 0},
    };
    for (const OnsetCase& c : cases) {
        Rig rig;
        rig.core.trimMs.store(c.trimMs);
        rig.feed(R"({"type":"onsetState","enabled":true,"bands":)" + std::to_string(c.bands) + "}", kSec);
        // Arriving at the stamp itself makes the clock map's offset 0.
        rig.feed(R"({"type":"onsets","tHost":1e9,"sr":48000,"blockPos":1000,"events":[{"pos":1480,"strength":7,"band":)" +
                     std::to_string(c.bandIn) + "}]}",
                 kSec);
        const uint64_t due = kSec + c.dueAfterMs * kMs;
        EXPECT_EQ(rig.core.nextDueNs(), due);
        // One nanosecond early must deliver nothing; the trigger is released only on the tick at
        // its due time.
        rig.core.tick(due - 1);
        EXPECT_TRUE(rig.bus.takeTriggers().empty()) << "early, bands " << c.bands;
        rig.core.tick(due);
        const std::vector<Trigger> t = rig.bus.takeTriggers();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].kind, virel::kTriggerOnset);
        EXPECT_EQ(t[0].timeNs, due);
        EXPECT_EQ(t[0].band, c.band) << "bands " << c.bands << " band " << c.bandIn;
        EXPECT_NEAR(t[0].strength, std::tanh(1.0), 1e-6);
        EXPECT_TRUE(rig.core.onsetsEnabled.load());
    }
}

// Worked points: strength 1 and below shape to 0, 7 shapes to tanh(1), and 1e300 reaches 1.
// Non-finite strengths shape to 0, yet every case still counts as one onset. No sr is given here.
TEST(LinkCore, OnsetStrengthShaping) {
    struct Case {
        const char* strength;
        float shaped;
    };
    const Case cases[] = {{"1.0", 0}, {"7", static_cast<float>(std::tanh(1.0))}, {"-5", 0}, {"1e300", 1},
                          {"1e999", 0}, {"-1e999", 0}, {"-0", 0}};
    for (const Case& c : cases) {
        Rig rig;
        rig.feed(std::string(R"({"type":"onsets","tHost":5e9,"events":[{"strength":)") + c.strength + "}]}");
        EXPECT_NEAR(rig.core.strength.load(), c.shaped, 1e-6) << c.strength;
        EXPECT_EQ(rig.core.onsetCount.load(), 1u) << c.strength;
    }
}

// An empty or missing event list, a zero tHost, an explicit sr of 0, or a non-finite tHost each
// give one parse error and no onset. Grains, by contrast, read a zero rate as 48000.
TEST(LinkCore, BadOnsetMessagesCountAsParseErrors) {
    const char* cases[] = {
        R"({"type":"onsets","tHost":1e9,"events":[]})",
        R"({"type":"onsets","tHost":1e9})",
        R"({"type":"onsets","tHost":0,"events":[{"pos":1}]})",
        R"({"type":"onsets","tHost":1e9,"sr":0,"events":[{"pos":1}]})",
        R"({"type":"onsets","tHost":1e999,"events":[{"pos":1}]})",
        R"({"type":"onsets","tHost":-1e999,"events":[{"pos":1}]})",
    };
    for (const char* msg : cases) {
        Rig rig;
        rig.feed(msg);
        EXPECT_EQ(rig.core.parseErrors.load(), 1u) << msg;
        EXPECT_EQ(rig.core.onsetCount.load(), 0u) << msg;
    }
}

// The bare 7 stops the walk: the two events before it are counted, and the one after it is lost.
TEST(LinkCore, AMalformedEventEndsTheWalkButKeepsWhatCameBefore) {
    Rig rig;
    rig.feed(R"({"type":"onsets","tHost":1e9,"events":[{"pos":0},{"pos":1},7,{"pos":2}]})");
    EXPECT_EQ(rig.core.onsetCount.load(), 2u);
}

// 172800000 samples at 48 kHz is 3600 s ahead. All three onsets, including the ones at ±1e300,
// must be out by kMaxOnsetLeadNs after arrival.
TEST(LinkCore, NoOnsetIsHeldBackLongerThanTheBoundedLead) {
    // A stamp an hour ahead of the block (a position from another clock) must not hold the
    // onset for an hour.
    Rig rig;
    rig.feed(R"({"type":"onsets","tHost":1e9,"sr":48000,"blockPos":0,"events":[{"pos":172800000,"strength":3},{"pos":1e300},{"pos":-1e300}]})",
             kSec);
    EXPECT_EQ(rig.core.onsetCount.load(), 3u);
    rig.core.tick(kSec + AudioLinkCore::kMaxOnsetLeadNs);
    EXPECT_EQ(rig.bus.takeTriggers().size(), 3u);
}

// The first stamp sets the offset outright to 100 ms. A later target of 50 ms is only approached
// by ticks: one second later the offset has moved by just over 1 ms, and after a hundred seconds
// it rests on 50 ms without overshooting.
TEST(LinkCore, ClockMapSlewsAtOneMillisecondPerSecondAndJumpsPastOneSecond) {
    Rig rig;
    auto stamp = [&](uint64_t now, int64_t offsetNs) {
        rig.feed(R"({"type":"telemetry","tHost":)" + std::to_string(static_cast<int64_t>(now) - offsetNs) + "}", now);
    };
    stamp(kT0, 100 * kMs);
    EXPECT_EQ(rig.core.offsetNs.load(), static_cast<int64_t>(100 * kMs));
    stamp(kT0 + kSec, 50 * kMs);  // a faster delivery: the new target
    EXPECT_EQ(rig.core.offsetNs.load(), static_cast<int64_t>(100 * kMs)) << "the target is slewed to, not jumped to";
    rig.core.tick(kT0 + kSec);
    EXPECT_EQ(rig.core.offsetNs.load(), static_cast<int64_t>(100 * kMs - kMs - 1));
    rig.core.tick(kT0 + 100 * kSec);
    EXPECT_EQ(rig.core.offsetNs.load(), static_cast<int64_t>(50 * kMs));
    // The instrument rebooted: its stamps are now 5 s off. The map starts over.
    stamp(kT0 + 101 * kSec, 5 * kSec);
    EXPECT_EQ(rig.core.offsetNs.load(), static_cast<int64_t>(5 * kSec));
    EXPECT_EQ(rig.core.offsetSamples.load(), 1);
}

// observe takes a time and a beat count and returns bpm. 0.1 beat per 50 ms step is 2 beats a
// second, so 120 bpm after eight observations. Seven observations give 0. Rates equal to 10 bpm
// and 600 bpm also give 0. 0.05 beat per step over 40 steps gives 60 bpm.
TEST(TempoEstimator, SlopeOfTheLastTwoSeconds) {
    struct Case {
        double beatsPerStep;
        int steps;
        double bpm;
    };
    // Steps of 50 ms.
    const Case cases[] = {{0.1, 8, 120}, {0.1, 7, 0}, {0.1 / 12, 8, 0}, {0.5, 8, 0}, {0.05, 40, 60}};
    for (const Case& c : cases) {
        virel::AudioTempoEstimator e;
        double bpm = 0;
        for (int i = 0; i < c.steps; ++i) bpm = e.observe(kT0 + i * 50 * kMs, 10 + i * c.beatsPerStep);
        EXPECT_NEAR(bpm, c.bpm, 1e-6) << c.beatsPerStep << " x " << c.steps;
    }
    virel::AudioTempoEstimator e;
    for (int i = 0; i < 8; ++i) e.observe(kT0 + i * 50 * kMs, 10 + i * 0.1);
    EXPECT_NEAR(e.estimate, 120, 1e-6);
    // A beat count lower than the last one empties the ring, leaving only the new sample.
    EXPECT_EQ(e.observe(kT0 + 8 * 50 * kMs, 2.0), 0) << "a jump back empties the ring";
    EXPECT_EQ(e.count, 1);
}

// Beat 3.9 at kT0 and 4.1 at +200 ms cross beat 4, placed by linear interpolation at +100 ms. Beat
// 4 also starts a bar, so a bar trigger shares its time.
TEST(LinkCore, BeatClockEmitsBeatAndBarAtTheInterpolatedTime) {
    Rig rig;
    auto beat = [&](const char* b, uint64_t now) {
        rig.feed(std::string(R"({"type":"telemetry","clockBeat":)") + b + "}", now);
    };
    beat("3.9", kT0);
    EXPECT_TRUE(rig.bus.takeTriggers().empty());
    beat("4.1", kT0 + 200 * kMs);
    std::vector<Trigger> t = rig.bus.takeTriggers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, virel::kTriggerBeat);
    EXPECT_EQ(t[1].kind, virel::kTriggerBar);
    EXPECT_NEAR(static_cast<double>(t[0].timeNs), static_cast<double>(kT0 + 100 * kMs), 2.0);
    EXPECT_EQ(t[1].timeNs, t[0].timeNs);
    // Once the instrument's beats drive triggers, the bus's own clock stops emitting them.
    EXPECT_FALSE(rig.bus.clockTriggers) << "the instrument's clock took over";

    // From 4.1 back to 2.0 emits nothing, and from 2.0 to 9.0 (seven beats ahead) emits nothing
    // either.
    beat("2.0", kT0 + 400 * kMs);
    EXPECT_TRUE(rig.bus.takeTriggers().empty()) << "a jump back emits nothing";
    beat("9.0", kT0 + 600 * kMs);
    EXPECT_TRUE(rig.bus.takeTriggers().empty()) << "a jump of more than four beats emits nothing";

    // Beat counts where whole beats can no longer be told apart end at once.
    for (const char* huge : {"1e16", "10000000000000004", "1e300", "9007199254740990", "9007199254740993", "-1e300", "1e999"}) beat(huge, kT0 + kSec);
    EXPECT_TRUE(rig.bus.takeTriggers().empty());

    // A disconnect hands the beat back to the bus clock exactly once.
    rig.core.disconnected(kT0 + 2 * kSec);
    EXPECT_TRUE(rig.bus.clockTriggers) << "the beat is handed back";
    EXPECT_EQ(rig.bus.handBacks, 1);
}

// A disconnect stamps the phase lanes 1 at once, marking them released. The level decays instead:
// after 500 ms, 0.8 has become 0.8·e⁻².
TEST(LinkCore, LevelsDecayAfterADisconnectAndPhasesAreReleasedAtOnce) {
    Rig rig;
    rig.feed(R"({"type":"telemetry","meters":{"output":0.8},"position":0.5})");
    rig.core.disconnected(kT0);
    EXPECT_EQ(rig.bus.lane(virel::kLaneBarPhase).timeNs, 1u) << "phases released at once";
    rig.core.runDecay(kT0 + 500 * kMs);
    EXPECT_NEAR(rig.bus.lane(virel::kLaneLevel).value, 0.8 * std::exp(-2.0), 1e-6);
    EXPECT_EQ(rig.bus.lane(virel::kLaneLevel).timeNs, kT0 + 500 * kMs);
    // After a full second the level is 0 and stamped 1, so it has been released too.
    rig.core.runDecay(kT0 + kSec);
    EXPECT_EQ(rig.bus.lane(virel::kLaneLevel).value, 0);
    EXPECT_EQ(rig.bus.lane(virel::kLaneLevel).timeNs, 1u);
    EXPECT_EQ(rig.bus.lane(virel::kLaneBass).writes, 0) << "lanes never written stay untouched";
}

// With no message yet the link is connecting. It is up while the last message is under half a
// second old: 390 ms at +400 ms, but 500 ms at +510 ms, which is stalled. Any new message brings
// it back up.
TEST(LinkCore, LinkLapsesAfterHalfASecondOfSilence) {
    Rig rig;
    rig.core.tick(kT0 + kMs);
    EXPECT_EQ(rig.core.linkState.load(), virel::kLinkConnecting);
    rig.feed(R"({"type":"telemetry"})", kT0 + 10 * kMs);
    rig.core.tick(kT0 + 400 * kMs);
    EXPECT_EQ(rig.core.linkState.load(), virel::kLinkUp);
    rig.core.tick(kT0 + 510 * kMs);
    EXPECT_EQ(rig.core.linkState.load(), virel::kLinkStalled);
    rig.feed(R"({"type":"telemetry"})", kT0 + 600 * kMs);
    rig.core.tick(kT0 + 600 * kMs);
    EXPECT_EQ(rig.core.linkState.load(), virel::kLinkUp);
}

// A non-empty path loads its base name onto the channel. An empty path unloads it. Channel 12 is
// still called back, though it lies outside the four names listed. Channels of 1e300 and 1e999
// call neither callback, and -0 reads as channel 0.
TEST(LinkCore, LoadedNamesSamplesAndCallsBack) {
    struct Case {
        const char* msg;
        int loadedChannel;
        int unloadedChannel;
        const char* name3;
    };
    const Case cases[] = {
        {R"({"type":"loaded","channel":3,"path":"/a/b/kick.wav","uid":"u1"})", 3, -1, "kick.wav"},
        {R"({"type":"loaded","channel":3,"path":""})", -1, 3, ""},
        {R"({"type":"loaded","channel":12,"path":"/x.wav"})", 12, -1, ""},
        {R"({"type":"loaded","channel":1e300,"path":"/x.wav"})", -1, -1, ""},
        {R"({"type":"loaded","channel":1e999,"path":"/x.wav"})", -1, -1, ""},
        {R"({"type":"loaded","channel":-0,"path":"plain.wav"})", 0, -1, ""},
    };
    for (const Case& c : cases) {
        Rig rig;
        int loaded = -1, unloaded = -1;
        std::string uid;
        rig.core.onSampleLoaded = [&](int ch, const std::string&, const std::string& u, const std::string&) {
            loaded = ch;
            uid = u;
        };
        rig.core.onSampleUnloaded = [&](int ch) { unloaded = ch; };
        rig.feed(c.msg);
        EXPECT_EQ(loaded, c.loadedChannel) << c.msg;
        EXPECT_EQ(unloaded, c.unloadedChannel) << c.msg;
        EXPECT_EQ(rig.core.sampleNameList(4)[3], c.name3) << c.msg;
    }
}

// Entries of five or eight numbers are dropped. The second number is a delay in samples: 4800 at
// the default 48000 gives 0.1 s. The seventh number is the span, 0 when absent. A channel of 1e300
// saturates to INT32_MAX.
TEST(LinkCore, GrainsNeedSixOrSevenNumbers) {
    Rig rig;
    std::vector<AudioLinkCore::Grain> got;
    rig.core.onGrains = [&](const AudioLinkCore::Grain* g, int n) { got.assign(g, g + n); };
    rig.feed(R"({"type":"grains","sampleRate":0,"g":[[1,2,3,4,5],[2,4800,0.5,0.1,-1,9],[1e300,1e999,0.2,0.3,1,0,0.4],[1,2,3,4,5,6,7,8]]})");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].channel, 2);
    EXPECT_FLOAT_EQ(got[0].delay, 0.1f) << "a sample rate of 0 counts as 48000";
    EXPECT_EQ(got[0].direction, -1);
    EXPECT_EQ(got[0].span, 0);
    EXPECT_EQ(got[1].channel, INT32_MAX);
    EXPECT_EQ(got[1].delay, 0) << "a non-finite number counts as absent";
    EXPECT_FLOAT_EQ(got[1].span, 0.4f);
}

// A frame count of 1e300 reads as 0, unlike the grain channel. A non-finite wave point becomes 0
// but is still counted, and a bands value that is not a list counts as no bands.
TEST(LinkCore, OutputMetersReachTheCallback) {
    Rig rig;
    int channels = -1, frames = -1;
    AudioLinkCore::Output master;
    rig.core.onOutput = [&](const AudioLinkCore::Output*, int n, const AudioLinkCore::Output& m, double, int f) {
        channels = n;
        master = m;
        frames = f;
    };
    rig.feed(R"({"type":"output","frames":1e300,"channels":[{"level":0.1},{"level":0.2}],"master":{"level":0.5,"wave":[0,1e999,0.5],"bands":"x"}})");
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(frames, 0);
    EXPECT_FLOAT_EQ(master.level, 0.5f);
    EXPECT_EQ(master.waveCount, 3);
    EXPECT_EQ(master.wave[1], 0);
    EXPECT_EQ(master.bandCount, 0);
}

// Fourteen channels arrive and only twelve are kept, stamped at arrival. A peak of -0.25 is stored
// as 0.25.
TEST(LinkCore, ChannelTableTakesTheFirstTwelveChannels) {
    Rig rig;
    std::string list;
    for (int i = 0; i < 14; ++i) list += std::string(i ? "," : "") + R"({"playHead":0.5,"peak":-0.25})";
    rig.feed(R"({"type":"telemetry","meters":{},"channels":[)" + list + "]}");
    uint64_t at = 0;
    EXPECT_EQ(rig.bus.channelCount(at), 12);
    EXPECT_EQ(at, kT0);
    EXPECT_FLOAT_EQ(rig.bus.bus.onkaChannels.readHead[11].load(), 0.5f) << "read head defaults to the play head";
    EXPECT_FLOAT_EQ(rig.bus.bus.onkaChannels.peak[0].load(), 0.25f);
}

// Below protocol 2 the message is keyed "event", and from 2 on "type". A threshold of 0 is left
// out of the message.
TEST(ArmOnsets, KeyFollowsTheProtocolAndThresholdIsOptional) {
    EXPECT_EQ(AudioLinkCore::armOnsetsMessage(0, 1), R"({"event":"setOnsets","enabled":true})");
    EXPECT_EQ(AudioLinkCore::armOnsetsMessage(1.5f, 2), R"({"type":"setOnsets","enabled":true,"threshold":1.5})");
}

}  // namespace
