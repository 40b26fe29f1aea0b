/*
 * Writes a whole file by replacing it through a fresh temporary, and reads a whole regular file up
 * to a size bound. Fd closes its descriptor when it leaves scope, and release() hands the
 * descriptor over when the result of close matters. A write goes in a fixed order: create the
 * temporary exclusively, write everything, fsync, close, rename over the target, then fsync the
 * folder.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace virel {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Examples: "a/b.json" gives "a", "/b.json" gives "/", and "b.json" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    // A unique temporary per call, so two saves of one id at once never write into one file.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    // The name joins the pid and a process-wide counter, so threads and processes never pick the
    // same one. EEXIST tries the next counter value, up to 16 names in all, and any other open
    // error stops at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = "cannot write " + tmp;
        return false;
    }
    Fd file(fd);
    size_t done = 0;
    // EINTR retries the write. A zero or failed write leaves done short, which is then reported as
    // a short write.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && ::fsync(fd) == 0;
    // The close result is checked too, because a filesystem may report a write error only at
    // close.
    const bool closed = ::close(file.release()) == 0;
    if (!written || !closed) {
        ::unlink(tmp.c_str());
        error = "short write to " + tmp;
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        error = "cannot replace " + path;
        return false;
    }
    // The rename is durable only once the folder's entry is on disk.
    Fd dir(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed folder fsync is ignored: the rename has already replaced path, so the call still
    // succeeds.
    if (dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

FileReadResult readRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
    // A path with an embedded NUL would be cut short by c_str(), so it is treated as missing.
    if (path.find('\0') != std::string::npos) return FileReadResult::Missing;
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return FileReadResult::Missing;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileReadResult::Missing;
    // The fstat size is checked first, and the running total is checked again while reading, since
    // the file can grow after fstat.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return FileReadResult::TooLarge;
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileReadResult::Missing;
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > maxBytes) return FileReadResult::TooLarge;
        out.append(buf, static_cast<size_t>(n));
    }
    // text is assigned only on Ok; every other result leaves it as it was.
    text = std::move(out);
    return FileReadResult::Ok;
}

}  // namespace virel
