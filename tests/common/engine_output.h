#pragma once
// What the engine wrote to stderr apart from its MIDI port lines. On a machine without a MIDI
// sequencer every windowed start prints one such line; tests that expect a clean stderr
// compare the rest.
#include <sstream>
#include <string>

namespace virel::test {

inline std::string withoutMidiLines(const std::string& err) {
    std::string rest;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[midi] ", 0) != 0) rest += line + "\n";
    return rest;
}

}  // namespace virel::test
