#pragma once
// Whole data files from and to disk, for files that outside hands may have replaced with
// anything (a FIFO, a device, a folder, a huge file) and files a performer must never lose.
#include <cstddef>
#include <string>

namespace virel {

enum class FileReadResult { Ok, Missing, TooLarge };
// Reads a regular file of at most maxBytes. A FIFO, device or directory counts as missing and
// never blocks (opened non-blocking, checked with fstat). Any thread.
FileReadResult readRegularFile(const std::string& path, size_t maxBytes, std::string& text);

// Replaces path durably: a new temporary file beside it (O_CREAT|O_EXCL, a unique name),
// written, fsync'd, renamed over path, the folder fsync'd. Any failure leaves the previous file
// as it was and no temporary behind, and returns one of "cannot write " + temp path,
// "short write to " + temp path, "cannot replace " + path. Blocks on the disk: never call it
// on the frame thread.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace virel
