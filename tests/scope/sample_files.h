#pragma once
// Small audio files for the scope tests, written with the same library the decoder reads with.
#include <sndfile.h>

#include <string>
#include <vector>

namespace virel::test {

// Writes interleaved frames (channels values each) in the given format; false on failure.
inline bool writeSound(const std::string& path, int format, int channels, int rate, const std::vector<float>& frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const sf_count_t n = static_cast<sf_count_t>(frames.size()) / channels;
    const bool ok = n == 0 || sf_writef_float(f, frames.data(), n) == n;
    sf_close(f);
    return ok;
}

}  // namespace virel::test
