#pragma once
// Reading a whole data file that someone outside may have put anything at: only a regular
// file is read (opened without blocking, so a FIFO or device never holds the thread), and
// only up to a size bound.
#include <cstddef>
#include <string>

namespace virel {

// Any thread. True with the whole file in out; false when the path is not a readable regular
// file or holds more than limit bytes (out is then unspecified).
bool readRegularFile(const std::string& path, size_t limit, std::string& out);

}  // namespace virel
