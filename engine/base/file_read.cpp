/*
 * Reads a file only if it is a regular file whose fstat size and read size both stay within limit.
 * It opens without blocking, so a FIFO or device never stalls the thread, clears out first, and
 * always closes the descriptor.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace virel {

bool readRegularFile(const std::string& path, size_t limit, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
    if (ok) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (ok) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
        // Checked after the append, so a file that grew past limit is rejected even though its
        // fstat size fit.
        if (out.size() > limit) ok = false;  // grew while read
    }
    ::close(fd);
    return ok;
}

}  // namespace virel
