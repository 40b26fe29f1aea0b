/*
 * The fuzz entry points for the JSON reader and writer, the WebSocket frame assembler, the .cube
 * table parser, and the feed's frame header, JPEG decoder and control reader. Each function hands
 * the raw bytes to one parser and checks, through require, properties that must hold for any
 * input: a failed parse leaves no output, accepted results stay inside their limits, and written
 * output reads back to what was written. require prints the failed property and aborts. No
 * function keeps state between calls, so calls may come in any order.
 */
#include "fuzz_targets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/json.h"
#include "net/ws_frame.h"
#include "rack/lut_library.h"
#include "sources/feed_decoder.h"
#include "sources/feed_wire.h"

namespace virel::fuzz {

// Each member is written alone through JsonWriter and parsed back. Strings and finite numbers must
// come back equal, and non-finite numbers must come back as null. Object and array members are
// only parsed again, with no check on the result.
void jsonObject(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    JsonObject o;
    const bool ok = o.parse(text, size);
    require(ok || o.empty(), "a failed parse leaves no members");
    for (const JsonObject::Member& m : o.members()) {
        const JsonValue& v = m.second;
        // Any kind above Array counts as out of range.
        require(v.kind <= JsonValue::Array, "kind in range");
        JsonWriter w;
        switch (v.kind) {
            case JsonValue::String: w.str(m.first, v.text); break;
            case JsonValue::Number: w.num(m.first, v.number); break;
            case JsonValue::Object:
            case JsonValue::Array: {
                // A container keeps its raw text, brackets included, so even "[]" or "{}" has two
                // characters.
                require(v.text.size() >= 2, "a container keeps its brackets");
                // Raw container text is parsed again by whoever needs it.
                JsonObject inner;
                // Both results are ignored; these calls only run the nested text through the
                // readers so that sanitizers can see it.
                inner.parse(v.text.data(), v.text.size());
                std::vector<std::string> elements;
                jsonArrayElements(v.text.data(), v.text.size(), elements);
                continue;
            }
            default: continue;
        }
        const std::string written = w.str();
        require(utf8Valid(written), "written text is valid UTF-8");
        JsonObject back(written);
        // The writer got exactly one member, so the text it wrote must parse to exactly one.
        require(back.members().size() == 1, "written text parses");
        // Bytes that are not UTF-8 come back as U+FFFD; everything else comes back as it was.
        if (!utf8Valid(m.first) || (v.kind == JsonValue::String && !utf8Valid(v.text))) continue;
        const JsonValue* b = back.find(m.first);
        require(b != nullptr, "written member reads back");
        if (v.kind == JsonValue::String) {
            require(b->kind == JsonValue::String && b->text == v.text, "string round trip");
        } else if (std::isfinite(v.number)) {
            require(b->kind == JsonValue::Number && b->number == v.number, "number round trip");
        } else {
            require(b->kind == JsonValue::Null, "non-finite numbers write null");
        }
    }
}

// On success, each element, wrapped alone in brackets, must split back into itself.
// jsonObjectArray must then either fail with nothing or give one object per element.
void jsonArray(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<std::string> elements;
    const bool ok = jsonArrayElements(text, size, elements);
    require(ok || elements.empty(), "a failed split leaves no elements");
    for (const std::string& e : elements) {
        require(!e.empty(), "elements are not empty");
        // Each element, on its own inside brackets, splits into exactly itself.
        std::vector<std::string> again;
        // This is the std::string overload of the splitter, given a freshly built "[e]".
        require(jsonArrayElements("[" + e + "]", again) && again.size() == 1 && again[0] == e,
                "an element splits again into itself");
    }
    std::vector<JsonObject> objects;
    const bool objectsOk = jsonObjectArray(std::string(text, size), objects);
    require(objectsOk || objects.empty(), "a failed object array leaves nothing");
    // When jsonObjectArray succeeds on text whose split failed, elements is empty, so it must also
    // give no objects.
    require(!objectsOk || objects.size() == elements.size(), "one object per element");
}

// The result must not depend on how the stream is cut up. All messages and the first error, fed in
// one append, must equal those fed chunk by chunk.
void wsAssembler(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // The first byte picks the side and the chunk size; the rest is the stream.
    const bool requireMasked = data[0] & 1;
    // The low bit sets requireMasked and the other seven bits give the chunk size less one. For
    // example, 0x07 gives requireMasked true and chunk 1 + 3 = 4, in the range 1..128.
    const size_t chunk = 1 + (data[0] >> 1);
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    const size_t maxMessage = 4096;

    struct Outcome {
        std::vector<std::pair<int, std::string>> messages;
        std::string error;
    };
    // After each append, run drains every complete message, then returns at the first error. The
    // pos == 0 case makes an empty stream still call next once, and the break ends the loop after
    // that call.
    auto run = [&](size_t step) {
        Outcome out;
        WsAssembler a(requireMasked, maxMessage);
        for (size_t pos = 0; pos < n || pos == 0; pos += step) {
            if (n > 0) a.append(stream + pos, std::min(step, n - pos));
            WsMessage m;
            WsAssembler::Result r;
            while ((r = a.next(m)) == WsAssembler::Message) {
                require(m.payload.size() <= maxMessage, "messages stay within maxMessage");
                out.messages.emplace_back(m.opcode, m.payload);
            }
            if (r == WsAssembler::Error) {
                out.error = a.error();
                require(!out.error.empty(), "an error has a text");
                return out;
            }
            if (n == 0) break;
        }
        return out;
    };
    // A step of n sends the whole stream in one append. An empty stream uses step 1 so that the
    // loop still advances.
    const Outcome whole = run(n == 0 ? 1 : n);
    const Outcome pieces = run(chunk);
    require(whole.messages == pieces.messages, "same messages whatever the chunking");
    require(whole.error == pieces.error, "same error whatever the chunking");
}

// A refusal must carry a reason. An accepted table must have a size in range, width³ RGBA texels
// that are all opaque, and the same data when parsed again.
void cubeTable(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    LutTable table;
    std::string error;
    if (!parseCube(text, table, &error)) {
        require(!error.empty(), "a refusal has a text");
        return;
    }
    require(table.size >= kLutMinSize && table.size <= kLutMaxSize, "size in 2..128");
    const size_t n = static_cast<size_t>(table.size);
    // Each of the n³ entries takes four bytes, so size 2 gives 2·2·2·4 = 32 bytes.
    require(table.data.size() == n * n * n * 4, "one texel per entry");
    // Bytes 3, 7, 11, … are the fourth byte of each texel.
    for (size_t i = 3; i < table.data.size(); i += 4) require(table.data[i] == 255, "every texel opaque");
    LutTable again;
    // Passing nullptr for the reason must not change the outcome or the data.
    require(parseCube(text, again, nullptr) && again.data == table.data, "the reason is optional");
}

void feedFrame(const uint8_t* data, size_t size) {
    FeedFrameHeader h;
    const char* reason = checkFeedFrame(data, size, h);
    if (reason) return;
    // 0xFF 0xD8 is the JPEG start-of-image marker, checked at bytes 24 and 25.
    require(size >= kFeedHeaderBytes + 2 && data[24] == 0xFF && data[25] == 0xD8, "an accepted frame holds a JPEG start");
    require(h.version == 1 && h.format == 1 && h.width && h.height, "an accepted header is version 1, JPEG, sized");
    // Small limits keep the fuzzer fast; the checks are the same as at full size.
    FeedJpegDecoder decoder({256, 256 * 128});
    FeedImage img;
    std::string error;
    if (!decoder.decode(data + kFeedHeaderBytes, size - kFeedHeaderBytes, img, error)) {
        require(img.pixels == nullptr, "a refused JPEG yields no picture");
        return;
    }
    require(img.width >= 1 && img.height >= 1 && img.width <= 256 && img.height <= 256 &&
                int64_t(img.width) * img.height <= 256 * 128,
            "a decoded picture is inside the limits");
    require(img.pixels && img.pixels->width == img.width && img.pixels->height == img.height, "pixels match the size");
    // This reads the last byte of the width × height × 4 buffer through a volatile, so a short
    // buffer is caught by ASan. A 16 × 8 picture, for example, reads byte 511.
    volatile uint8_t last = img.pixels->bytes[size_t(img.width) * img.height * 4 - 1];
    (void)last;
}

void feedControl(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    FeedControl c;
    // The fps check applies only when readFeedControl accepts the text.
    if (readFeedControl(text, size, c)) require(c.fps >= 0, "fps is never negative");
    const std::string panel(text, size);
    JsonObject sub;
    // The raw input is used as the panel name, so the subscription must stay a valid JSON object
    // whatever bytes it holds.
    const std::string message = feedSubscribeMessage(1, panel, 3, 640, 360, 30);
    require(sub.parse(message.data(), message.size()), "the subscription is a JSON object");
    bool printable = true;
    // Only names made entirely of bytes 0x20..0x7e are compared for equality.
    for (char ch : panel) printable = printable && ch >= 0x20 && ch < 0x7f;
    if (printable) require(sub.str("panel", "") == panel, "a printable panel name reads back unchanged");
}

}  // namespace virel::fuzz
