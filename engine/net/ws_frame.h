#pragma once
// RFC 6455 framing shared by the WebSocket server and client: frame encoding, the frame parser
// that reassembles messages, HTTP header lookup and the accept key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace virel {

// One complete message: opcode 1 text, 2 binary, 8 close, 9 ping, 10 pong, or any other value
// the peer sent.
struct WsMessage {
    int opcode = 0;
    std::string payload;
};

// Incremental frame parser. The owner appends received bytes and takes messages with next()
// until it reports NeedMore. Fragmented data messages are reassembled; control frames come out
// at once, even between fragments. Not thread-safe: one owner thread.
class WsAssembler {
public:
    enum Result { Message, NeedMore, Error };

    WsAssembler() = default;
    // requireMasked true: every frame must be masked (server side); false: none may be (client).
    WsAssembler(bool requireMasked, size_t maxMessage)
        : requireMasked_(requireMasked), maxMessage_(maxMessage) {}

    void append(const char* data, size_t len) { input_.append(data, len); }

    // The next complete message into out (Message), NeedMore, or Error with error() set to one
    // of "malformed frame", "client frame not masked", "server frame is masked", "interleaved
    // data frame", "continuation with nothing to continue", "reassembled message too large".
    // After an error the stream is unusable and the owner closes the connection.
    Result next(WsMessage& out);

    const std::string& error() const { return error_; }
    // Bytes appended and not yet consumed by a returned message.
    size_t buffered() const { return input_.size() - readPos_; }
    // Memory held by the buffers (what buffered() needs, plus what they keep for reuse).
    size_t capacity() const { return input_.capacity() + fragData_.capacity(); }
    // Buffers beyond this are given back once the message that needed them is done.
    static constexpr size_t kKeptCapacity = 65536;

    bool requireMasked() const { return requireMasked_; }
    size_t maxMessage() const { return maxMessage_; }

private:
    Result fail(const char* text);
    void compact();

    bool requireMasked_ = false;
    size_t maxMessage_ = 16777216;
    std::string input_;
    size_t readPos_ = 0;
    int fragOpcode_ = 0;  // opcode of the fragmented message in progress, 0 for none
    std::string fragData_;
    std::string error_;
};

// One complete frame with FIN set. mask: a 4-byte key, or null for an unmasked frame.
std::string wsEncodeFrame(int opcode, const char* data, size_t length, const uint8_t* mask);
// Unmasked close frame: 16-bit big-endian code, then the reason bytes.
std::string wsEncodeClose(int code, std::string_view reason);
// Masked close frame with code 1000 and no reason, under a fresh random key (client side).
std::string wsEncodeCloseMasked();

// Value of the first header line "name: value" (name compared without regard to case), with
// spaces and tabs trimmed at both ends; empty when there is none.
std::string wsFindHeader(const char* text, size_t length, std::string_view name);
// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string wsAcceptKey(std::string_view key);
// Standard base64 (A-Z a-z 0-9 + /) with = padding.
std::string wsBase64Encode(const uint8_t* bytes, size_t count);
// Fills buf from the system's random source (arc4random_buf); masking keys, handshake nonces.
void wsRandomBytes(void* buf, size_t count);
// Writes fail with EPIPE instead of killing the process when a peer has gone; send() also
// passes MSG_NOSIGNAL, this covers every other write. A handler the application installed
// is left alone. Any thread; idempotent.
void wsIgnoreSigpipe();

// Whether an Origin header value names a page on this machine: empty (no header), "null",
// file://..., or http/https on localhost, 127.0.0.1 or [::1] with any port.
bool wsOriginIsLocal(std::string_view origin);

}  // namespace virel
