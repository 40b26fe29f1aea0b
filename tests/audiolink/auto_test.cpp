// The automatic choice between the instruments on their fixed default ports (9998, 9996) and
// the rooms after them. These bind or try the default ports, so they share a CTest resource
// lock with every other test that does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "audiolink/audio_link.h"
#include "audiolink/sim.h"

namespace {

using virel::AudioLink;
using virel::test::countRecords;
using virel::test::eventually;
using virel::test::Record;
using virel::test::Sim;
using virel::test::TempDir;

constexpr uint64_t kMs = 1000000ull;

AudioLink::Config autoConfig() {
    AudioLink::Config cfg;
    EXPECT_TRUE(AudioLink::parseEndpoint("auto", cfg));
    return cfg;
}

TEST(LinkAuto, PrefersTheOnkaAndFailsOverToTheMivra) {
    Sim mivra({"--kind", "mivra", "--rate", "50"});
    auto onka = std::make_unique<Sim>(std::vector<std::string>{"--kind", "onka2", "--rate", "50"});
    ASSERT_EQ(onka->port, virel::kOnkaDefaultPort);
    ASSERT_EQ(mivra.port, virel::kMivraDefaultPort);
    AudioLink link;
    link.start(nullptr, autoConfig(), nullptr);
    ASSERT_TRUE(eventually([&] { return link.core.engineKind.load() == virel::kEngineOnka2; }));
    EXPECT_EQ(link.endpoint(), "ws://127.0.0.1:9998/");
    EXPECT_NE(link.encode().find(R"("mode":"auto")"), std::string::npos);
    onka->stop();
    ASSERT_TRUE(eventually([&] {
        return link.core.engineKind.load() == virel::kEngineMivra && link.core.linkState.load() == virel::kLinkUp;
    }));
    EXPECT_EQ(link.endpoint(), "ws://127.0.0.1:9996/");
    link.stop();
}

std::atomic<uint64_t> gFakeNow{5000 * 1000 * kMs};
uint64_t fakeNow() { return gFakeNow.load(); }

TEST(LinkAuto, ARefusingRoomIsLeftAloneForThirtySeconds) {
    TempDir dir;
    const std::string record = dir.file("record.jsonl");
    Sim room({"--kind", "onka2", "--host", "127.0.0.2", "--port", "0", "--refuse"}, record);
    ASSERT_GT(room.port, 0);
    AudioLink link;
    link.setRooms({"127.0.0.2:" + std::to_string(room.port)});
    link.start(nullptr, autoConfig(), fakeNow);
    auto opens = [&] { return countRecords(record, [](const Record& r) { return r.dir == "open"; }); };
    ASSERT_TRUE(eventually([&] { return link.core.linkState.load() == virel::kLinkRefused; }));
    EXPECT_EQ(opens(), 1);

    // The pause after a refusal is 3 s; the next pass tries the local ports but skips the room.
    const uint64_t passes = link.core.reconnects.load();
    gFakeNow.fetch_add(3100 * kMs);
    ASSERT_TRUE(eventually([&] {
        return link.core.reconnects.load() > passes && link.core.linkState.load() == virel::kLinkWaiting;
    }));
    EXPECT_EQ(opens(), 1);
    EXPECT_EQ(link.endpoint(), "ws://127.0.0.1:9996/") << "the local instruments are still tried";

    gFakeNow.fetch_add(30000 * kMs);
    EXPECT_TRUE(eventually([&] { return opens() == 2; }));
    link.stop();
}

}  // namespace
