/*
 * Keeps a set of open MIDI input ports and feeds their messages to one callback. start() lists the
 * backend's ports and opens those whose names match the filter. rescan() later closes ports that
 * left the listing and opens new matches, and the watch thread calls it once per period.
 * portsMutex_ guards the port list and the report-once sets. watchMutex_ guards only the stop
 * flag. onMessage() runs on the library's thread and reaches the callback through each port's
 * PortCtx.
 */
#include "midi/midi_input.h"

#include <cstdio>

#include "base/log.h"

namespace virel {

MidiInput::MidiInput(std::unique_ptr<MidiPortBackend> backend) : backend_(std::move(backend)) {}

// The watcher is stopped first so no rescan can open a port while ports_ is being cleared.
// Clearing destroys each handle before its ctx, because members are destroyed in reverse order of
// declaration.
MidiInput::~MidiInput() {
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        stopping_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(portsMutex_);
    ports_.clear();
}

// Uses a fresh real backend, so it works without any MidiInput and ignores a scripted one.
std::vector<std::string> MidiInput::listPorts() {
    std::vector<std::string> names;
    auto backend = makeRtMidiBackend();
    std::string why;
    if (!backend->available(why)) {
        logLine(LogStream::Err, "[midi] %s\n", why.c_str());
        return names;
    }
    std::string error;
    if (!backend->ports(names, error)) logLine(LogStream::Err, "[midi] RtMidi error: %s\n", error.c_str());
    return names;
}

// Case folding covers ASCII letters only, using a plain scan at each start position. For example,
// "Launch Control" contains "CONTROL". An empty needle matches everything, which is why an empty
// filter opens every port.
bool MidiInput::containsFold(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    auto lower = [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// Only note off/on (0x80–0x9F), control change (0xB0–0xBF) and pitch bend (0xE0–0xEF) pass. For
// example, bytes B3 07 64 become status 0xB0, channel 3, data1 7, data2 100. A two-byte message
// gets data2 0.
void MidiInput::onMessage(double, std::vector<unsigned char>* bytes, void* userData) {
    const auto* ctx = static_cast<const PortCtx*>(userData);
    if (!bytes || bytes->size() < 2 || !ctx || !ctx->owner || !ctx->owner->callback_) return;
    const unsigned b = (*bytes)[0];
    const bool passed = (b >= 0x80 && b <= 0x9F) || (b >= 0xB0 && b <= 0xBF) || (b >= 0xE0 && b <= 0xEF);
    if (!passed) return;
    MidiMessage m;
    m.status = static_cast<int32_t>(b & 0xF0);
    m.channel = static_cast<int32_t>(b & 0x0F);
    m.data1 = (*bytes)[1];
    m.data2 = bytes->size() >= 3 ? (*bytes)[2] : 0;
    m.port = ctx->name;
    ctx->owner->callback_(m);
}

bool MidiInput::openPort(unsigned index, const std::string& name) {
    Port port;
    // The PortCtx lives on the heap, so the address handed to the backend stays valid when the
    // Port is moved into ports_.
    port.ctx = std::make_unique<PortCtx>(PortCtx{this, name});
    std::string error;
    port.handle = backend_->open(index, name, port.ctx.get(), error);
    if (!port.handle) {
        // The watcher retries every pass; a port that keeps failing is reported once.
        if (failed_.insert(name).second)
            logLine(LogStream::Err, "[midi] could not open %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    failed_.erase(name);
    logLine(LogStream::Err, "[midi] input open: %s\n", name.c_str());
    ports_.push_back(std::move(port));
    return true;
}

int MidiInput::start(Callback callback, const std::string& nameFilter) {
    // The callback and filter are stored before the lock is taken, so the rescan and open paths
    // see them.
    callback_ = std::move(callback);
    filter_ = nameFilter;
    std::lock_guard<std::mutex> lock(portsMutex_);
    std::string why;
    if (!backend_->available(why)) {
        // With wasAvailable_ false and no ports open, rescan() returns quietly until the sequencer
        // appears.
        wasAvailable_ = false;
        logLine(LogStream::Err, "[midi] %s\n", why.c_str());
        return 0;
    }
    std::vector<std::string> names;
    std::string error;
    if (!backend_->ports(names, error)) {
        lastError_ = error;
        logLine(LogStream::Err, "[midi] RtMidi error: %s\n", error.c_str());
        return 0;
    }
    if (names.empty()) {
        logLine(LogStream::Err, "[midi] no MIDI input ports found\n");
        return 0;
    }
    for (unsigned i = 0; i < names.size(); ++i) {
        if (!containsFold(names[i], filter_)) {
            logLine(LogStream::Err, "[midi] skip (not --midi \"%s\"): %s\n", filter_.c_str(), names[i].c_str());
            // Recording the skipped name keeps rescan() from printing the same skip line again.
            skipped_.insert(names[i]);
            continue;
        }
        openPort(i, names[i]);
    }
    return static_cast<int>(ports_.size());
}

// There are three cases. If the backend is available, it lists the ports and keeps all current
// ones when listing fails. If it is unavailable and was already gone with nothing open, there is
// nothing to do. If it has just become unavailable, names stays empty, so every open port is
// closed below.
bool MidiInput::rescan() {
    std::lock_guard<std::mutex> lock(portsMutex_);
    std::string why;
    std::vector<std::string> names;
    if (backend_->available(why)) {
        wasAvailable_ = true;
        std::string error;
        if (!backend_->ports(names, error)) {
            // A listing that fails says nothing about which ports are gone: keep them.
            if (error != lastError_) logLine(LogStream::Err, "[midi] RtMidi error: %s\n", error.c_str());
            lastError_ = error;
            return false;
        }
        lastError_.clear();
    } else if (!wasAvailable_ && ports_.empty()) {
        return false;
    } else {
        wasAvailable_ = false;  // the sequencer went away: every port with it
    }

    bool changed = false;
    // i advances only for a port that stays, because erase shifts the next port into slot i.
    for (size_t i = 0; i < ports_.size();) {
        bool present = false;
        for (const std::string& n : names) present = present || n == ports_[i].ctx->name;
        if (present) {
            ++i;
            continue;
        }
        const std::string name = ports_[i].ctx->name;
        ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
        logLine(LogStream::Err, "[midi] input closed: %s\n", name.c_str());
        changed = true;
    }
    // i is the port's position in this listing, which is what the backend's open expects.
    for (unsigned i = 0; i < names.size(); ++i) {
        bool open = false;
        for (const Port& p : ports_) open = open || p.ctx->name == names[i];
        if (open) continue;
        if (!containsFold(names[i], filter_)) {
            if (skipped_.insert(names[i]).second)
                logLine(LogStream::Err, "[midi] skip (not --midi \"%s\"): %s\n", filter_.c_str(), names[i].c_str());
            continue;
        }
        // openPort is called before the || so it runs even when something already changed.
        changed = openPort(i, names[i]) || changed;
    }
    return changed;
}

std::vector<std::string> MidiInput::openNames() const {
    std::lock_guard<std::mutex> lock(portsMutex_);
    std::vector<std::string> out;
    for (const Port& p : ports_) out.push_back(p.ctx->name);
    return out;
}

void MidiInput::watch(std::chrono::milliseconds period, PortsChanged onChange) {
    // A second call is ignored while the first watcher runs, and its onChange is not kept.
    if (watcher_.joinable()) return;
    onChange_ = std::move(onChange);
    watcher_ = std::thread([this, period] { watchLoop(period); });
}

void MidiInput::watchLoop(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(watchMutex_);
    while (!stopping_) {
        // wait_for returns true only when stopping_ is set, which ends the loop at once instead of
        // after a full period.
        if (watchWake_.wait_for(lock, period, [this] { return stopping_; })) break;
        // watchMutex_ is released during the rescan so the destructor can set stopping_ without
        // waiting for it. onChange_ then runs with no lock held.
        lock.unlock();
        if (rescan() && onChange_) onChange_(openNames());
        lock.lock();
    }
}

}  // namespace virel
