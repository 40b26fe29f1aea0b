// The sample decoder thread: path resolution under the samples roots, decoding to mono, and the
// hand-over to the scope feed.
#include "scope/sample_decoder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/log.h"
#include "net/json.h"
#include "scope/scope_feed.h"

namespace virel {

namespace {

constexpr size_t kRetiredCapacity = 4 * SampleDecoder::kChannels;
constexpr int kBlockFrames = 4096;
constexpr const char* kNotFound = "not found under onka's samples root";
constexpr const char* kNotHeld = "not a sample Virel will hold";

bool hasText(const char* s) { return s && *s; }

std::string expandHome(const std::string& root, const char* home) {
    if (root == "~") return hasText(home) ? std::string(home) : std::string();
    if (root.rfind("~/", 0) == 0) return hasText(home) ? std::string(home) + root.substr(1) : std::string();
    return root;
}

// The "root" the instrument's settings file names, or empty. Read whole in 4 KiB chunks.
std::string settingsRoot(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > (1u << 24)) break;  // a settings file is small; stop at nonsense
    }
    ::close(fd);
    JsonObject settings;
    if (!settings.parse(text.data(), text.size())) return {};
    JsonObject engines(settings.raw("engines"));
    JsonObject native(engines.raw("native"));
    return native.str("root");
}

}  // namespace

SampleDecoder::SampleDecoder() { retired_.reserve(kRetiredCapacity); }

SampleDecoder::~SampleDecoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SampleDecoder::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void SampleDecoder::sampleLoaded(int channel, const std::string& path) {
    if (channel < 0 || channel >= kChannels) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_[channel] = path;
        pending_[channel] = true;
    }
    wake_.notify_all();
}

void SampleDecoder::sampleUnloaded(int channel) {
    if (channel < 0 || channel >= kChannels) return;
    std::shared_ptr<const MonoSample> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_[channel] = false;
        paths_[channel].clear();
        dropped = std::move(ready_[channel]);
        cleared_[channel] = true;
    }
    // `dropped` is released here, on the audio link thread, outside the lock.
}

void SampleDecoder::collect(ScopeFeed& feed) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    bool retiredAny = false;
    for (int c = 0; c < kChannels; ++c) {
        if (!ready_[c] && !cleared_[c]) continue;
        // Every replaced sample goes to the decoder thread to be freed; with the list full the
        // channel waits a frame rather than free here or grow the list.
        if (retired_.size() >= retired_.capacity()) break;
        std::shared_ptr<const MonoSample> old = feed.swapSample(c, std::move(ready_[c]));
        ready_[c].reset();
        if (old) {
            retired_.push_back(std::move(old));
            retiredAny = true;
        }
        if (c == feed.drawingChannel()) feed.resetSweep();
        cleared_[c] = false;
    }
    lock.unlock();
    if (retiredAny) wake_.notify_all();
}

uint64_t SampleDecoder::decodesFinished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

size_t SampleDecoder::retiredWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return retired_.size();
}

void SampleDecoder::run() {
    for (;;) {
        int c = -1;
        std::string path;
        std::vector<std::shared_ptr<const MonoSample>> release;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] {
                if (stop_ || !retired_.empty()) return true;
                for (bool p : pending_)
                    if (p) return true;
                return false;
            });
            if (!retired_.empty()) {
                // Swap keeps the reserved capacity on the shared list.
                release.reserve(kRetiredCapacity);
                release.swap(retired_);
            }
            if (stop_) return;
            for (int i = 0; i < kChannels && c < 0; ++i)
                if (pending_[i]) c = i;
            if (c >= 0) {
                path = paths_[c];
                pending_[c] = false;
            }
        }
        release.clear();  // the big frees, on this thread and unlocked
        if (c < 0) continue;

        const std::string file =
            resolve(path, std::getenv("SAMPLES_ROOT"), std::getenv("VIREL_TRUST_SAMPLE_PATHS"), std::getenv("HOME"));
        std::string error = kNotFound;
        std::shared_ptr<const MonoSample> sample;
        if (!file.empty()) sample = read(file, error);
        const bool made = sample != nullptr;
        std::shared_ptr<const MonoSample> discarded;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ += 1;
            if (sample && !pending_[c] && paths_[c] == path) {
                discarded = std::move(ready_[c]);
                ready_[c] = std::move(sample);
                cleared_[c] = false;
            }
        }
        if (!made) logText(LogStream::Err, failureLine(c, path, error));
    }
}

std::vector<std::string> SampleDecoder::samplesRoots(const char* samplesRoot, const char* home) {
    std::vector<std::string> roots;
    auto add = [&](const std::string& root) {
        const std::string r = expandHome(root, home);
        if (!r.empty()) roots.push_back(r);
    };
    if (hasText(samplesRoot)) add(samplesRoot);
    if (hasText(home)) {
        const std::string fromSettings = settingsRoot(std::string(home) + "/.tessolm/onka/system.json");
        if (!fromSettings.empty()) add(fromSettings);
        add(std::string(home) + "/onka/samples");
    }
    return roots;
}

std::string SampleDecoder::resolve(const std::string& path, const char* samplesRoot, const char* trust,
                                   const char* home) {
    // A NUL inside the text would cut the path the system sees short of the one checked here.
    if (path.find('\0') != std::string::npos) return {};
    static const std::string kPrefix = "/samples/";
    if (path.rfind(kPrefix, 0) != 0) return hasText(trust) ? path : std::string();
    const std::string rel = path.substr(kPrefix.size());
    if (rel.empty() || rel.find("..") != std::string::npos) return {};
    for (const std::string& root : samplesRoots(samplesRoot, home)) {
        const std::string candidate = root + "/" + rel;
        if (::access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return {};
}

std::shared_ptr<const MonoSample> SampleDecoder::read(const std::string& path, std::string& error) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels <= 0 || info.frames < 1 || info.frames > kMaxFrames || info.samplerate <= 0) {
        sf_close(file);
        error = kNotHeld;
        return nullptr;
    }
    auto sample = std::make_shared<MonoSample>();
    sample->path = path;
    sample->sampleRate = info.samplerate;
    // The header's frame count is only a claim: the first reservation is also bounded by the
    // file's size (a frame takes at least a byte on disk, short of compressed silence), and the
    // buffer grows only with frames actually read, so a forged header never reserves a
    // ten-minute buffer for a short file.
    bool held = true;
    try {
        const int64_t claimed = std::min<int64_t>(info.frames, std::max<int64_t>(st.st_size, kBlockFrames));
        sample->samples.reserve(static_cast<size_t>(claimed));
        std::vector<float> block(static_cast<size_t>(info.channels) * kBlockFrames);
        const float scale = 1.0f / static_cast<float>(info.channels);
        int64_t total = 0;
        while (total < info.frames) {
            const sf_count_t want = std::min<sf_count_t>(kBlockFrames, info.frames - total);
            const sf_count_t got = sf_readf_float(file, block.data(), want);
            if (got < 1) break;
            const size_t base = sample->samples.size();
            sample->samples.resize(base + static_cast<size_t>(got));
            float* out = sample->samples.data() + base;
            for (sf_count_t f = 0; f < got; ++f) {
                const float* frame = block.data() + f * info.channels;
                float sum = 0;
                for (int ch = 0; ch < info.channels; ++ch) sum += frame[ch];
                out[f] = sum * scale;
            }
            total += got;
        }
    } catch (const std::bad_alloc&) {
        held = false;
    } catch (const std::length_error&) {
        held = false;
    }
    sf_close(file);
    if (!held) {
        error = kNotHeld;
        return nullptr;
    }
    if (sample->samples.empty()) {
        error = "no audio in it";
        return nullptr;
    }
    // Doubling growth can leave up to half the buffer unused; give a large slack back.
    if (sample->samples.capacity() > sample->samples.size() + sample->samples.size() / 4) sample->samples.shrink_to_fit();
    return sample;
}

std::string SampleDecoder::failureLine(int channel, const std::string& path, const std::string& error) {
    std::string shown;
    for (unsigned char ch : path) {
        if (ch < 0x20 || ch == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            shown += esc;
        } else {
            shown += static_cast<char>(ch);
        }
    }
    char head[64];
    std::snprintf(head, sizeof head, "virel: scope cannot read onka channel %d's sample ", channel + 1);
    return std::string(head) + shown + ": " + error + "\n";
}

}  // namespace virel
