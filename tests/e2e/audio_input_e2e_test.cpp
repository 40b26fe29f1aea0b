// The engine with a click track as its audio input, driven by an independent WebSocket
// client: telemetry goes live and counts the clicks, an onset cell fires, settings clamp.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <vector>

#include "common/child.h"
#include "common/engine_output.h"
#include "common/ports.h"
#include "common/process.h"
#include "common/temp_dir.h"

namespace {

using virel::test::Child;

// Four seconds of 5 ms clicks at 120 bpm (the file loops, so the beat carries on).
bool writeClickTrack(const std::string& path) {
    // Each beat is kRate / 2 = 24000 samples, half a second, so 120 bpm; a click starts 1000
    // samples after its beat and lasts 240 samples (5 ms), alternating ±0.7 and fading linearly to
    // silence. The last click ends at sample 7 * 24000 + 1000 + 239 = 169239, inside the
    // 192000-sample buffer.
    constexpr int kRate = 48000;
    std::vector<float> s(4 * kRate, 0.0f);
    for (int beat = 0; beat < 8; ++beat) {
        for (int i = 0; i < 240; ++i) s[beat * kRate / 2 + 1000 + i] = (i % 2 ? -0.7f : 0.7f) * (1.0f - i / 240.0f);
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    // The clicks peak at 0.7, so 16-bit PCM holds them without clipping.
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    // With one channel, frames equal samples; success needs every frame written.
    const bool ok = sf_writef_float(f, s.data(), static_cast<sf_count_t>(s.size())) == static_cast<sf_count_t>(s.size());
    sf_close(f);
    return ok;
}

TEST(EngineAudioInput, AClickTrackDrivesTelemetryAndTriggers) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    virel::test::TempDir dir;
    const std::string wav = dir.file("clicks.wav");
    ASSERT_TRUE(writeClickTrack(wav));
    const std::string port = virel::test::freePort();
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--audio-input-file", wav}, {},
                 {"DISPLAY", "WAYLAND_DISPLAY"});
    // The client starts only after the engine reports its port listening, so it never connects too
    // early.
    ASSERT_TRUE(engine.waitFor("  port:    " + port + " listening\n", 20000)) << engine.out << engine.err;
    // The reported rate and channel count must match what writeClickTrack wrote.
    EXPECT_NE(engine.out.find("  input:   file " + wav + " (48000 Hz, 1 ch, looped)\n"), std::string::npos) << engine.out;
    const auto client = virel::test::runProcess({"/usr/bin/python3", VIREL_SOURCE_DIR "/tests/e2e/audio_input_client.py", port});
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    EXPECT_EQ(client.out, "ok\n");
    // A clean exit after SIGTERM is status 0 with nothing but MIDI lines on standard error.
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(10000), 0) << engine.err;
    EXPECT_EQ(virel::test::withoutMidiLines(engine.err), "");
}

TEST(EngineAudioInput, AFileThatCannotBePlayedLeavesTheEngineRunningWithoutInput) {
    virel::test::TempDir dir;
    const std::string port = virel::test::freePort();
    // Text rather than sound data, so the file cannot be opened as audio.
    const std::string bad = dir.write("noise.wav", "this is not a sound file");
    Child engine({VIREL_ENGINE_BIN, "--width", "32", "--height", "18", "--port", port, "--frames", "3",
                  "--audio-input-file", bad},
                 {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    // With --frames 3 the engine ends by itself, so no signal is sent.
    EXPECT_EQ(engine.wait(20000), 0) << engine.err;
    EXPECT_NE(engine.out.find("  input:   none — file " + bad + ": "), std::string::npos) << engine.out;
    EXPECT_NE(engine.out.find("  port:    " + port + " listening\n"), std::string::npos) << engine.out;
}

}  // namespace
