/*
 * Implements the wire side of WebSocket. WsAssembler turns a byte stream into whole messages,
 * checking frame form, mask direction, size limits and fragment order, and the encoders build
 * single final frames. The handshake helpers parse header lines, compute the RFC 6455 accept key
 * with SHA-1 and base64, and judge whether an Origin is local. next() reads frames in place from
 * input_ at readPos_ and compact() reclaims consumed bytes, so callers append bytes and call
 * next() until NeedMore.
 */
#include "net/ws_frame.h"

#include <signal.h>

#include <openssl/sha.h>
#include <cstdlib>

namespace virel {

namespace {

// ASCII-only; all other bytes pass through unchanged.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

}  // namespace

// ---- WsAssembler

WsAssembler::Result WsAssembler::fail(const char* text) {
    // A non-empty error_ is what makes every later next() call return Error.
    error_ = text;
    return Error;
}

void WsAssembler::compact() {
    // Consumed bytes are dropped only when everything is read, or the dead prefix is over 4095
    // bytes or at least half the buffer. With 3000 of 10000 bytes read they stay; with 5000 of
    // 10000 they are erased.
    if (readPos_ >= input_.size()) {
        input_.clear();
        readPos_ = 0;
    } else if (readPos_ > 4095 || readPos_ >= input_.size() / 2) {
        input_.erase(0, readPos_);
        readPos_ = 0;
    }
    // One large message must not pin its size for the life of the connection: a server with
    // many clients would hold the largest message of each.
    if (input_.capacity() > kKeptCapacity && input_.size() < input_.capacity() / 4) input_.shrink_to_fit();
    // The fragment buffer is released only between fragmented messages, while fragOpcode_ is 0.
    if (fragOpcode_ == 0 && fragData_.capacity() > kKeptCapacity) std::string().swap(fragData_);
}

WsAssembler::Result WsAssembler::next(WsMessage& out) {
    // The stream position is lost after an error; keep reporting it.
    if (!error_.empty()) return Error;
    for (;;) {
        const size_t avail = input_.size() - readPos_;
        if (avail < 2) {
            compact();
            return NeedMore;
        }
        const auto* b = reinterpret_cast<const uint8_t*>(input_.data()) + readPos_;
        // 0x70 covers the three reserved bits; with no extension negotiated, any of them set is an
        // error.
        if (b[0] & 0x70) return fail("malformed frame");
        const bool fin = (b[0] & 0x80) != 0;
        const int opcode = b[0] & 0x0F;
        const bool masked = (b[1] & 0x80) != 0;
        uint64_t length = b[1] & 0x7F;
        size_t header = 2;
        if (length == 126) {
            if (avail < 4) {
                compact();
                return NeedMore;
            }
            length = (uint64_t(b[2]) << 8) | b[3];
            // Lengths must use the shortest form, so a 16-bit length under 126 fails. The same
            // goes for a 64-bit length under 65536, and the signed cast also rejects one with its
            // top bit set.
            if (length < 126) return fail("malformed frame");
            header = 4;
        } else if (length == 127) {
            if (avail < 10) {
                compact();
                return NeedMore;
            }
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
            if (static_cast<int64_t>(length) < 65536) return fail("malformed frame");
            header = 10;
        }
        if (length > maxMessage_) return fail("malformed frame");
        // Control frames (opcode 8 and above) may not be fragmented and carry at most 125 bytes.
        if (opcode >= 8 && (!fin || length >= 126)) return fail("malformed frame");
        const uint8_t* key = nullptr;
        if (masked) {
            if (avail < header + 4) {
                compact();
                return NeedMore;
            }
            key = b + header;
            header += 4;
        }
        // The whole frame must be buffered before anything is consumed. On NeedMore, readPos_
        // stays at the frame start and the next call parses the header again.
        if (avail - header < length) {
            compact();
            return NeedMore;
        }
        const char* payload = input_.data() + readPos_ + header;
        const size_t n = static_cast<size_t>(length);
        // The frame counts as consumed before the mask checks; an error after that stops the
        // stream for good.
        readPos_ += header + n;
        if (requireMasked_ && !masked) return fail("client frame not masked");
        if (!requireMasked_ && masked) return fail("server frame is masked");

        // Where the payload goes: straight into the message, or onto the fragments so far.
        std::string* target = nullptr;
        // Control frames and unfragmented data frames go straight to out, and a control frame may
        // arrive between fragments without disturbing them. Opcode 1 without FIN carrying "Hel",
        // then a ping, then opcode 0 with FIN carrying "lo" yield the ping and then one opcode 1
        // message "Hello".
        if (opcode >= 8 || (opcode != 0 && fin)) {
            if (opcode < 8 && fragOpcode_ != 0) return fail("interleaved data frame");
            out.opcode = opcode;
            out.payload.assign(payload, n);
            target = &out.payload;
        } else if (opcode != 0) {
            if (fragOpcode_ != 0) return fail("interleaved data frame");
            fragOpcode_ = opcode;
            fragData_.assign(payload, n);
            target = &fragData_;
        } else {
            if (fragOpcode_ == 0) return fail("continuation with nothing to continue");
            // The reassembled size is checked as well, since each fragment passed only the
            // per-frame limit.
            if (fragData_.size() + n > maxMessage_) return fail("reassembled message too large");
            fragData_.append(payload, n);
            target = &fragData_;
        }
        if (key) {
            // Only the n bytes just copied are unmasked, in place, with key[i & 3] cycling through
            // the four key bytes.
            char* p = target->data() + (target->size() - n);
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
        }
        // A non-final fragment loops on to the next frame instead of returning.
        if (target == &out.payload) {
            compact();
            return Message;
        }
        if (opcode == 0 && fin) {
            out.opcode = fragOpcode_;
            out.payload = std::move(fragData_);
            fragData_.clear();
            fragOpcode_ = 0;
            compact();
            return Message;
        }
    }
}

// ---- encoding

std::string wsEncodeFrame(int opcode, const char* data, size_t length, const uint8_t* mask) {
    std::string f;
    // 14 bytes is the largest header: 2 fixed bytes, 8 length bytes and a 4-byte key.
    f.reserve(length + 14);
    // Always a single final frame; this encoder never fragments.
    f += static_cast<char>(0x80 | (opcode & 0x0F));
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    if (length <= 125) {
        f += static_cast<char>(maskBit | static_cast<char>(length));
    } else if (length <= 65535) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>((length >> 8) & 0xFF);
        f += static_cast<char>(length & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            f += static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF);
        }
    }
    if (!mask) {
        f.append(data, length);
        return f;
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    const size_t start = f.size();
    f.append(data, length);
    // Masking the copy leaves the caller's data untouched.
    for (size_t i = 0; i < length; ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i & 3]);
    return f;
}

// Unmasked, as a server's close frame must be. The payload is the big-endian code followed by the
// reason bytes.
std::string wsEncodeClose(int code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
    return wsEncodeFrame(8, payload.data(), payload.size(), nullptr);
}

std::string wsEncodeCloseMasked() {
    uint8_t key[4];
    wsRandomBytes(key, sizeof(key));
    // Code 1000, normal closure, with no reason, masked as a client's frame must be.
    const char payload[2] = {static_cast<char>(1000 >> 8), static_cast<char>(1000 & 0xFF)};
    return wsEncodeFrame(8, payload, 2, key);
}

// ---- handshake helpers

std::string wsFindHeader(const char* text, size_t length, std::string_view name) {
    // Scans line by line from the start, so the first matching line wins. The name matches in any
    // ASCII case but must be followed directly by ':', so "Upgrade :" does not match. Spaces and
    // tabs around the value are trimmed, and an absent header and an empty value both give an
    // empty string.
    std::string_view all(text, length);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t eol = all.find('\n', pos);
        const size_t next = eol == std::string_view::npos ? all.size() : eol + 1;
        if (eol == std::string_view::npos) eol = all.size();
        std::string_view line = all.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r' && eol < all.size()) line.remove_suffix(1);
        pos = next;
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (!startsWithNoCase(line, name)) continue;
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
    }
    return {};
}

std::string wsBase64Encode(const uint8_t* bytes, size_t count) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    // Each 3 bytes become 4 characters, and a remainder of 1 or 2 bytes is padded with "==" or
    // "=". A 16-byte key gives 24 characters, a 20-byte SHA-1 digest 28.
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (count - i == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (count - i == 2) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string wsAcceptKey(std::string_view key) {
    std::string joined(key);
    // The fixed GUID of RFC 6455: the server must answer with base64(SHA-1(key + GUID)).
    joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return wsBase64Encode(digest, sizeof(digest));
}

// Masking keys and handshake nonces both come from here.
void wsRandomBytes(void* buf, size_t count) { arc4random_buf(buf, count); }

bool wsOriginIsLocal(std::string_view origin) {
    if (origin.empty()) return true;
    if (origin == "null" || startsWithNoCase(origin, "file://")) return true;
    std::string_view rest;
    if (startsWithNoCase(origin, "http://")) {
        rest = origin.substr(7);
    } else if (startsWithNoCase(origin, "https://")) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    static const std::string_view kHosts[] = {"localhost", "127.0.0.1", "[::1]"};
    for (std::string_view host : kHosts) {
        if (!startsWithNoCase(rest, host)) continue;
        std::string_view tail = rest.substr(host.size());
        if (tail.empty()) return true;
        if (tail.front() != ':' || tail.size() < 2) return false;
        for (size_t i = 1; i < tail.size(); ++i) {
            if (tail[i] < '0' || tail[i] > '9') return false;
        }
        return true;
    }
    return false;
}

void wsIgnoreSigpipe() {
    struct sigaction current {};
    // Only the default disposition is replaced, so a handler or ignore set by the owner stays in
    // place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

}  // namespace virel
