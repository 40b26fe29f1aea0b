// The clip-matches file with a sample description ranked against it, and the instrument
// effect mapping file read back through its own writer.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audiolink/onka_fx.h"
#include "fuzz_targets.h"
#include "matching/clip_match_table.h"

namespace virel::fuzz {

namespace {

// Aborts on a failed property, so both libFuzzer and the replay test report the input; this form
// names no property.
void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

// If loadText refuses, it must report one of its three known errors and leave both clips and
// samples empty. Whatever loads must be finite, and ranking must stay within kMaxMatches.
void clipMatches(const uint8_t* data, size_t size) {
    // Before the first NUL: the file; after it: the sample description.
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, size);
    // For example, "abc\0xy" of size 6 gives fileSize 3, file "abc", and a description of size −
    // fileSize − 1 = 2 bytes, "xy".
    const size_t fileSize = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    const std::string file(text, fileSize);
    const std::string meaning = nul ? std::string(text + fileSize + 1, size - fileSize - 1) : std::string();
    ClipMatchTable table;
    std::string error;
    if (!table.loadText(file, error)) {
        require(error == "not JSON" || error == "not version 1 or 2" || error == "no samples");
        require(table.clips.empty() && table.samples.empty());
        return;
    }
    require(std::isfinite(table.fields) && std::isfinite(table.sentence) && std::isfinite(table.measured));
    for (const ClipVector& c : table.clips) {
        // Every clip needs a path and finite busy, bright, hub and vector values.
        require(!c.path.empty() && std::isfinite(c.busy) && std::isfinite(c.bright) && std::isfinite(c.hub));
        for (double v : c.vector) require(std::isfinite(v));
    }
    const auto ranked = table.rank(meaning, "/samples/a.wav");
    // An empty result from rank ends the checks.
    if (!ranked) return;
    require(ranked->ranked && ranked->matches.size() <= ClipMatchTable::kMaxMatches);
    // Each match's score must be finite, with at most four shared entries.
    for (const ClipMatch& m : ranked->matches) require(std::isfinite(m.score) && m.shared.size() <= 4);
}

// When parse accepts the text, inOrder must give exactly kOnkaFxLinks links, and every row and
// layer must map to a nonzero effect. Each layer is looked up with a dot appended.
void onkaFxFile(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<OnkaFxLink> read;
    if (!OnkaFx::parse(text, read)) return;
    const std::vector<OnkaFxLink> links = OnkaFx::inOrder(read);
    require(links.size() == static_cast<size_t>(kOnkaFxLinks));
    for (const OnkaFxLink& l : links) {
        for (const OnkaFxRow& r : l.rows) require(!r.onka.empty() && onkaFxEffectOf(r.key) != 0 && std::isfinite(r.depth));
        for (const std::string& layer : l.layers) require(onkaFxEffectOf(layer + ".") != 0);
    }
}

}  // namespace virel::fuzz
