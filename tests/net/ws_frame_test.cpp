/*
 * Checks the WebSocket building blocks without sockets. The handshake helpers (accept key, base64,
 * header lookup, local-origin test) are tested as pure functions with fixed vectors. The frame
 * encoder is tested in its three length forms, with and without a mask. WsAssembler is fed bytes
 * through append() and drained with repeated next() calls, each giving Message, NeedMore or a
 * sticky Error. Frames built by wsEncodeFrame feed the assembler tests, so encoder and decoder
 * check each other, and several tests patch the first header byte by hand to clear FIN.
 */
#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace virel {
namespace {

// Lets headers with bytes above 0x7f be written as numbers; each value keeps only its low eight
// bits as a char, so 0x81 becomes the char with that bit pattern.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(WsHandshake, AcceptKeyOfTheRfcSample) {
    EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The empty input and lengths one to six cover base64 padding: a leftover of one input byte gives
// two '=', two bytes give one, three give none; the last case reaches the '+' and '/' alphabet
// entries.
TEST(WsHandshake, Base64Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [in, out] : cases) {
        // strlen ends the input at the first zero byte, so no case here may contain a NUL.
        EXPECT_EQ(wsBase64Encode(reinterpret_cast<const uint8_t*>(in), std::strlen(in)), out);
    }
}

TEST(WsHandshake, HeaderLookup) {
    // The head mixes traps: a lower-case upgrade line ahead of a later Upgrade line, names that
    // only contain Upgrade, spaces and tabs around values, an empty value, a bare LF line end and
    // a last line with no newline.
    const std::string head =
        "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nSec-WebSocket-Key:   abc  \r\n"
        "X-Upgrade: no\r\nUpgrade-Insecure-Requests: 1\r\nOrigin:\t null\t\r\nEmpty:\r\n"
        "Upgrade: second\r\nLast: lf only\nTail: no newline";
    // An absent name and the request line itself both give an empty string, the same result as a
    // header present with an empty value.
    const std::pair<const char*, const char*> cases[] = {
        {"Upgrade", "WebSocket"},  // first match wins, name in any case
        {"sec-websocket-key", "abc"},
        {"Origin", "null"},
        {"Empty", ""},
        {"Last", "lf only"},
        {"Tail", "no newline"},
        {"Missing", ""},
        {"GET / HTTP/1.1", ""},
    };
    for (const auto& [name, value] : cases) {
        EXPECT_EQ(wsFindHeader(head.data(), head.size(), name), value) << name;
    }
}

TEST(WsHandshake, OriginsOnThisMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"null", true},
        {"file://", true},
        {"file:///home/user/panel.html", true},
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:9997", true},
        {"HTTP://LocalHost:80", true},
        {"http://example.com", false},
        {"http://localhost.example.com", false},
        {"https://127.0.0.1.nip.io", false},
        {"http://127.0.0.2", false},
        {"http://localhost:", false},
        {"http://localhost:80x", false},
        {"http://localhost/", false},
        {"ws://localhost", false},
        {"localhost", false},
        {"Null", false},
        {"chrome-extension://abc", false},
    };
    for (const auto& [origin, local] : cases) EXPECT_EQ(wsOriginIsLocal(origin), local) << origin;
}

// Lengths up to 125 sit in the second byte, 126 to 65535 take marker 126 plus two big-endian
// bytes, larger take 127 plus eight; 65536 is 0x10000, so its eight bytes end 0, 1, 0, 0.
TEST(WsFrames, EncodingHeaderForms) {
    struct Case {
        size_t length;
        std::string header;  // without the mask key
    };
    const Case cases[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 125})},
        {126, bytes({0x81, 126, 0x00, 126})},
        {65535, bytes({0x81, 126, 0xff, 0xff})},
        {65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const Case& c : cases) {
        const std::string payload(c.length, 'x');
        // A null key gives an unmasked frame: header, then the payload unchanged.
        const std::string plain = wsEncodeFrame(1, payload.data(), payload.size(), nullptr);
        EXPECT_EQ(plain.substr(0, c.header.size()), c.header) << c.length;
        EXPECT_EQ(plain.size(), c.header.size() + c.length);

        const uint8_t key[4] = {1, 2, 3, 4};
        const std::string masked = wsEncodeFrame(1, payload.data(), payload.size(), key);
        std::string maskedHeader = c.header;
        // With a key the second byte gains the mask bit 0x80, so 125 becomes 0xFD and marker 126
        // becomes 0xFE; the four key bytes follow the header.
        maskedHeader[1] = static_cast<char>(maskedHeader[1] | 0x80);
        EXPECT_EQ(masked.substr(0, maskedHeader.size()), maskedHeader) << c.length;
        EXPECT_EQ(masked.substr(maskedHeader.size(), 4), bytes({1, 2, 3, 4}));
        for (size_t i = 0; i < c.length; ++i) {
            // Payload byte i is XORed with key[i % 4]; ASSERT stops at the first wrong byte
            // instead of reporting up to 65536 failures.
            ASSERT_EQ(masked[maskedHeader.size() + 4 + i], static_cast<char>('x' ^ key[i % 4]));
        }
    }
    // 0x88 is FIN plus opcode 8; the payload is the code as two big-endian bytes, 1001 = 0x03E9,
    // then the reason, so 2 + 3 = 5 payload bytes.
    EXPECT_EQ(wsEncodeClose(1001, "bye"), bytes({0x88, 5, 0x03, 0xe9, 'b', 'y', 'e'}));
    const std::string closeMasked = wsEncodeCloseMasked();
    // Two header bytes, a four-byte key and a two-byte code make 8; 0x82 is the mask bit plus
    // length 2, and only the header is compared because the encoder picks the key.
    ASSERT_EQ(closeMasked.size(), 8u);
    EXPECT_EQ(closeMasked.substr(0, 2), bytes({0x88, 0x82}));
}

// Frames round-trip through the assembler whole and fed one byte at a time.
TEST(WsFrames, AssemblerRoundTripAnyChunking) {
    const uint8_t key[4] = {9, 8, 7, 6};
    std::string stream;
    // 70000 bytes is past 65535, so this frame uses the eight-byte length form.
    const std::string big(70000, 'b');
    stream += wsEncodeFrame(1, "hello", 5, key);
    stream += wsEncodeFrame(2, big.data(), big.size(), key);
    // "abcdef" in three fragments with a ping between the second and third.
    std::string f1 = wsEncodeFrame(1, "ab", 2, key);
    // 0x01 is opcode 1 without FIN, so this frame opens a fragmented text message.
    f1[0] = 0x01;
    std::string f2 = wsEncodeFrame(0, "cd", 2, key);
    // 0x00 is a continuation without FIN; the ping that follows must come out on its own, ahead of
    // the reassembled "abcdef".
    f2[0] = 0x00;
    stream += f1 + f2 + wsEncodeFrame(9, "p", 1, key) + wsEncodeFrame(0, "ef", 2, key);
    // An empty text frame must yield an empty message, not be skipped.
    stream += wsEncodeFrame(1, "", 0, key);

    const std::vector<std::pair<int, std::string>> expected = {
        {1, "hello"}, {2, big}, {9, "p"}, {1, "abcdef"}, {1, ""}};
    // Whole stream, single bytes, 7 (cuts headers and mask keys at odd points) and 4096; each run
    // uses a fresh assembler.
    for (size_t chunk : {stream.size(), size_t(1), size_t(7), size_t(4096)}) {
        // Client frames must be masked; the 1 MiB limit is above the 70000-byte frame.
        WsAssembler a(true, 1 << 20);
        std::vector<std::pair<int, std::string>> got;
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            a.append(stream.data() + pos, std::min(chunk, stream.size() - pos));
            WsMessage m;
            WsAssembler::Result r;
            while ((r = a.next(m)) == WsAssembler::Message) got.emplace_back(m.opcode, m.payload);
            ASSERT_EQ(r, WsAssembler::NeedMore) << a.error();
        }
        EXPECT_EQ(got, expected) << "chunk " << chunk;
        // Nothing is left over once all messages are out.
        EXPECT_EQ(a.buffered(), 0u);
    }
}

TEST(WsFrames, AssemblerProtocolErrors) {
    const uint8_t key[4] = {1, 1, 1, 1};
    // Builds a masked frame; with fin false it clears bit 0x80 of the first byte.
    auto m = [&](int opcode, const std::string& p, bool fin = true) {
        std::string f = wsEncodeFrame(opcode, p.data(), p.size(), key);
        if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
        return f;
    };
    struct Case {
        const char* name;
        std::string stream;
        bool requireMasked;
        const char* error;
    };
    // 0xC1 sets a reserved bit; 0xFE/0xFF lengths of 125 or 65535 should have used a shorter form;
    // 0x0401 is 1025, over the 1024 limit and refused from the header alone; control frames need
    // FIN and at most 125 bytes.
    const Case cases[] = {
        {"reserved bit", bytes({0xC1, 0x80, 0, 0, 0, 0}), true, "malformed frame"},
        {"16-bit length below 126", bytes({0x81, 0xFE, 0x00, 0x7D}), true, "malformed frame"},
        {"64-bit length below 65536", bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), true,
         "malformed frame"},
        {"64-bit length with top bit", bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), true,
         "malformed frame"},
        {"above maxMessage", bytes({0x82, 0xFE, 0x04, 0x01}), true, "malformed frame"},
        {"control without FIN", bytes({0x09, 0x80, 0, 0, 0, 0}), true, "malformed frame"},
        {"control of 126 bytes", m(9, std::string(126, 'x')), true, "malformed frame"},
        {"unmasked client frame", wsEncodeFrame(1, "x", 1, nullptr), true, "client frame not masked"},
        {"masked server frame", m(1, "x"), false, "server frame is masked"},
        {"interleaved data", m(1, "a", false) + m(1, "b"), true, "interleaved data frame"},
        {"interleaved unfinished data", m(1, "a", false) + m(2, "b", false), true,
         "interleaved data frame"},
        {"lone continuation", m(0, "x"), true, "continuation with nothing to continue"},
        {"reassembly too large", m(1, std::string(600, 'a'), false) + m(0, std::string(600, 'b')),
         true, "reassembled message too large"},
    };
    for (const Case& c : cases) {
        // With a limit of 1024, the 600 + 600 reassembly fails although each fragment alone fits.
        WsAssembler a(c.requireMasked, 1024);
        a.append(c.stream.data(), c.stream.size());
        WsMessage msg;
        WsAssembler::Result r;
        // Drains any messages that come before the fault.
        while ((r = a.next(msg)) == WsAssembler::Message) {
        }
        EXPECT_EQ(r, WsAssembler::Error) << c.name;
        EXPECT_EQ(a.error(), c.error) << c.name;
        // After an error, next() keeps returning Error.
        EXPECT_EQ(a.next(msg), WsAssembler::Error) << c.name << ": errors are sticky";
    }
}

TEST(WsFrames, ControlFrameOf125BytesAndExactMaxAreAccepted) {
    const uint8_t key[4] = {1, 2, 3, 4};
    // Both limits are inclusive: a 125-byte ping and a text of exactly 1000 bytes are accepted.
    WsAssembler a(true, 1000);
    const std::string ping(125, 'p');
    const std::string text(1000, 't');
    std::string s = wsEncodeFrame(9, ping.data(), ping.size(), key) +
                    wsEncodeFrame(1, text.data(), text.size(), key);
    a.append(s.data(), s.size());
    WsMessage m;
    ASSERT_EQ(a.next(m), WsAssembler::Message);
    EXPECT_EQ(m.payload, ping);
    ASSERT_EQ(a.next(m), WsAssembler::Message);
    EXPECT_EQ(m.payload, text);
}

// A connection that once carried a large message does not keep its size for the rest of its
// life; whole or in fragments, the buffers shrink back once the message is out.
TEST(WsFrames, AssemblerGivesMemoryBackAfterALargeMessage) {
    const uint8_t key[4] = {1, 2, 3, 4};
    // 3 MiB, under the 4 MiB limit used below.
    const std::string big(3u << 20, 'x');
    const std::string half = big.substr(0, big.size() / 2);
    std::string first = wsEncodeFrame(1, half.data(), half.size(), key);
    first[0] = static_cast<char>(first[0] & 0x7f);  // not final: the fragment starts a message
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"one frame", wsEncodeFrame(1, big.data(), big.size(), key)},
        {"two fragments", first + wsEncodeFrame(0, half.data(), half.size(), key)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsAssembler a(true, 4u << 20);
        // Fed in 16 KiB pieces, as socket reads would deliver it.
        for (size_t at = 0; at < c.bytes.size(); at += 16384)
            a.append(c.bytes.data() + at, std::min<size_t>(16384, c.bytes.size() - at));
        WsMessage m;
        ASSERT_EQ(a.next(m), WsAssembler::Message);
        EXPECT_EQ(m.payload.size(), big.size());
        const std::string small = wsEncodeFrame(1, "hi", 2, key);
        a.append(small.data(), small.size());
        ASSERT_EQ(a.next(m), WsAssembler::Message);
        EXPECT_EQ(m.payload, "hi");
        EXPECT_EQ(a.next(m), WsAssembler::NeedMore);
        // Capacity must drop back whether the big message arrived as one frame or as two
        // fragments, so both the frame and reassembly buffers shrink.
        EXPECT_LE(a.capacity(), 2 * WsAssembler::kKeptCapacity);
    }
}

}  // namespace
}  // namespace virel
