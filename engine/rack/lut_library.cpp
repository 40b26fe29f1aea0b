// The LUT library: listing the folder, reading one file and parsing .cube text.
#include "rack/lut_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace virel {

namespace {

constexpr size_t kReadChunk = 65536;

bool fail(std::string* error, std::string_view text) {
    if (error) error->assign(text);
    return false;
}

// Whitespace inside a line, as the C library's number conversions skip it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads up to `count` numbers from [p, end) the way "%f %f %f" does; returns how many.
// The text behind `end` is a number-free '#', '\n' or the string's terminator, so the C
// library's conversion can never run past the line.
int readFloats(const char* p, const char* end, float* out, int count) {
    int n = 0;
    while (n < count) {
        while (p < end && isBlank(*p)) ++p;
        if (p >= end) break;
        char* stop = nullptr;
        const float v = std::strtof(p, &stop);
        if (stop == p || stop > end) break;
        out[n++] = v;
        p = stop;
    }
    return n;
}

// One integer the way "%d" reads it; false when there is none.
bool readInt(const char* p, const char* end, long& out) {
    while (p < end && isBlank(*p)) ++p;
    if (p >= end) return false;
    char* stop = nullptr;
    out = std::strtol(p, &stop, 10);
    return stop != p && stop <= end;
}

bool startsWith(const char* p, const char* end, std::string_view word) {
    return static_cast<size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
}

uint8_t toByte(float x, float lo, float hi) {
    const float v = (x - lo) / (hi - lo);
    if (!(v >= 0.0f)) return 0;  // below the domain, or not a number
    return static_cast<uint8_t>(static_cast<int>(std::min(v, 1.0f) * 255.0f + 0.5f));
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool isLutName(std::string_view name) {
    constexpr std::string_view kExt = ".cube";
    if (name.size() < 6 || name.size() > 128 || name.front() == '.') return false;
    if (name.substr(name.size() - kExt.size()) != kExt) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c == '/' || c == ':' || c == '\\') return false;
    }
    return true;
}

std::vector<std::string> listCubeFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        if (isLutName(e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool parseCube(const std::string& text, LutTable& table, std::string* error) {
    table.size = 0;
    table.data.clear();
    table.title.clear();
    float lo[3] = {0.0f, 0.0f, 0.0f};
    float hi[3] = {1.0f, 1.0f, 1.0f};
    size_t read = 0;
    size_t expected = 0;
    size_t n = 0;

    const char* p = text.data();
    const char* const textEnd = p + text.size();
    while (p < textEnd) {
        const auto* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(textEnd - p)));
        const char* next = newline ? newline + 1 : textEnd;
        const char* end = newline ? newline : textEnd;
        if (const auto* hash = static_cast<const char*>(std::memchr(p, '#', static_cast<size_t>(end - p)))) end = hash;
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        if (p == end) {
            p = next;
            continue;
        }

        const char first = *p;
        if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {
            if (n == 0) return fail(error, "data before LUT_3D_SIZE");
            float v[3];
            if (readFloats(p, end, v, 3) < 3) return fail(error, "a data line without three numbers");
            // "At or past": the write below must stay inside the table whatever happened before.
            if (read >= expected) return fail(error, "more entries than LUT_3D_SIZE says");
            const size_t r = read % n, g = (read / n) % n, b = read / (n * n);
            uint8_t* texel = &table.data[4 * (g * n * n + b * n + r)];
            for (int c = 0; c < 3; ++c) texel[c] = toByte(v[c], lo[c], hi[c]);
            texel[3] = 255;
            ++read;
        } else if (startsWith(p, end, "LUT_3D_SIZE")) {
            // A second size would resize the table under entries already placed for the first.
            if (n != 0) return fail(error, "LUT_3D_SIZE given twice");
            long size = 0;
            if (!readInt(p + 11, end, size) || size < kLutMinSize || size > kLutMaxSize)
                return fail(error, "LUT_3D_SIZE must be 2..128");
            n = static_cast<size_t>(size);
            expected = n * n * n;
            table.size = static_cast<int32_t>(size);
            table.data.assign(expected * 4, 0);
        } else if (startsWith(p, end, "LUT_1D_SIZE")) {
            return fail(error, "a 1D table; only 3D tables are taken");
        } else if (startsWith(p, end, "DOMAIN_MIN")) {
            if (readFloats(p + 10, end, lo, 3) < 3) return fail(error, "a bad DOMAIN_MIN");
        } else if (startsWith(p, end, "DOMAIN_MAX")) {
            if (readFloats(p + 10, end, hi, 3) < 3) return fail(error, "a bad DOMAIN_MAX");
        } else if (startsWith(p, end, "TITLE")) {
            const std::string_view line(p, static_cast<size_t>(end - p));
            const size_t open = line.find('"'), close = line.rfind('"');
            if (open != std::string_view::npos && close != open) table.title.assign(line.substr(open + 1, close - open - 1));
        }
        p = next;
    }

    for (int c = 0; c < 3; ++c) {
        if (!(hi[c] > lo[c])) return fail(error, "DOMAIN_MAX must be above DOMAIN_MIN");
    }
    if (n == 0) return fail(error, "no LUT_3D_SIZE");
    if (read != expected) {
        return fail(error, "expected " + std::to_string(expected) + " entries, found " + std::to_string(read));
    }
    return true;
}

bool LutLibrary::load(const std::string& name, LutTable& table, std::string* error) const {
    table = LutTable{};
    if (!isLutName(name)) return fail(error, "not a .cube file name");
    const std::string missing = "no such file in " + dir;
    if (dir.empty()) return fail(error, missing);
    // Non-blocking, and only a regular file is read: a FIFO or device that happens to carry a
    // .cube name must not hold the control or frame thread.
    FdCloser file{open((dir + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return fail(error, missing);
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(error, missing);
    if (st.st_size > static_cast<off_t>(kLutMaxFileBytes)) return fail(error, "too large");

    std::string text;
    text.reserve(static_cast<size_t>(st.st_size) + kReadChunk);
    for (;;) {
        const size_t old = text.size();
        text.resize(old + kReadChunk);
        const ssize_t got = ::read(file.fd, &text[old], kReadChunk);
        if (got < 0 && errno == EINTR) {
            text.resize(old);
            continue;
        }
        if (got < 0) return fail(error, missing);
        text.resize(old + static_cast<size_t>(got));
        if (text.size() > kLutMaxFileBytes) return fail(error, "too large");  // grew while read
        if (got == 0) break;
    }
    return parseCube(text, table, error);
}

}  // namespace virel
