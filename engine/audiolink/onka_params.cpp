// The instrument's parameter mirror: descriptions, normalised values, the four learnable
// lanes, the derived flanger sweep, engaged modules and the "onkaParams" event.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audiolink/audio_link_core.h"
#include "audiolink/link_json.h"
#include "net/json.h"
#include "protocol/context.h"

namespace virel {

namespace {

// Calls fn with the raw text of every object one level inside the container `text` (an array
// or an object), strings and other values skipped.
template <typename Fn>
void forEachNestedObject(const std::string& text, Fn&& fn) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    int depth = 0;
    // depth starts at 0 and the container's own bracket raises it to 1. Strings are parsed whole,
    // so braces inside them never count. Example: [{"a":1},"x",{"b":[2]}] calls fn with {"a":1}
    // and then {"b":[2]}. Text that is empty or not a container makes no calls.
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            std::string ignored;
            p = json_detail::parseString(p, end, ignored);
            if (!p) return;
            continue;
        }
        // Each nested object is parsed as one value and skipped in full, so brackets inside it
        // never change depth.
        if (c == '{' && depth == 1) {
            JsonValue value;
            const char* after = JsonObject::parseValue(p, end, value);
            if (!after) return;
            fn(value.text);
            p = after;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            if (--depth <= 0) return;
        }
        ++p;
    }
}

// True only when the text after the first dot is exactly "engaged". "reverb.engaged" gives module
// "reverb", while "a.b.engaged" is false.
bool suffixIsEngaged(const std::string& key, std::string& module) {
    const size_t dot = key.find('.');
    if (dot == std::string::npos || key.compare(dot + 1, std::string::npos, "engaged") != 0) return false;
    module = key.substr(0, dot);
    return true;
}

}  // namespace

// Objects without a key are skipped, and a missing min or max defaults to 0 or 1. A known key is
// overwritten but keeps its place in keys_. A new key is appended only while params_ holds fewer
// than kMaxParams entries, and past that it is dropped.
void AudioLinkCore::handleParams(const JsonObject& msg) {
    const std::string list = msg.raw("params");
    std::lock_guard<std::mutex> lock(paramsMutex_);
    forEachNestedObject(list, [&](const std::string& text) {
        JsonObject o(text);
        const std::string key = o.str("key", "");
        if (key.empty()) return;
        OnkaParam p;
        p.isBool = o.str("kind", "") == "bool";
        p.min = narrowToFloat(linkNum(o, "min", 0));
        p.max = narrowToFloat(linkNum(o, "max", 1));
        p.name = o.str("name", "");
        p.module = o.str("module", "");
        p.unit = o.str("unit", "");
        p.readOnly = o.flag("readOnly", false);
        auto it = params_.find(key);
        if (it == params_.end()) {
            if (params_.size() >= kMaxParams) return;
            keys_.push_back(key);
            it = params_.emplace(key, OnkaParam{}).first;
        }
        it->second = p;
        // Only numeric params get a bus range. The log-scale flag uses the same rule as
        // takeOnkaLocked's Hz normalisation, which lets deriveOnka turn bus values back into Hz.
        if (linkBus() && !p.isBool) {
            const uint16_t index = linkBus()->internOnkaKey(key);
            if (index != kNoOnkaKey)
                linkBus()->setOnkaRange(index, p.min, p.max, p.unit == "Hz" && 0 < p.min && p.min < p.max);
        }
    });
}

void AudioLinkCore::handleValue(const JsonObject& msg, uint64_t now) {
    const std::string key = msg.str("key", "");
    if (key.empty()) return;
    // -1 is global and -2 is master. The string "master" gives -2 and any other string gives -1.
    // Numbers from -1 to 1023 are truncated, and any other number stays -1.
    int channel = -1;
    if (const JsonValue* c = msg.find("channel")) {
        if (c->kind == JsonValue::String)
            channel = c->text == "master" ? -2 : -1;
        else if (c->kind == JsonValue::Number && c->number >= -1 && c->number <= 1023)
            channel = truncToInt(c->number);
    }
    const JsonValue* value = msg.find("value");
    if (!value) return;
    std::lock_guard<std::mutex> lock(paramsMutex_);
    // learn is true here, so any lane that is waiting to learn binds to this key and channel.
    takeOnkaLocked(key, channel, *value, true);
    publishLanesLocked(now);
}

void AudioLinkCore::handleState(const JsonObject& msg, uint64_t now) {
    JsonObject state(msg.raw("state"));
    JsonObject global(state.raw("global"));
    JsonObject master(state.raw("master"));
    std::lock_guard<std::mutex> lock(paramsMutex_);
    // global members go to channel -1 and master members to -2. Snapshot values never teach a
    // lane, and lanes are published once after all values are taken.
    for (const auto& [key, value] : global.members()) takeOnkaLocked(key, -1, value, false);
    for (const auto& [key, value] : master.members()) takeOnkaLocked(key, -2, value, false);
    int channel = 0;
    forEachNestedObject(state.raw("channels"), [&](const std::string& text) {
        JsonObject o(text);
        for (const auto& [key, value] : o.members()) takeOnkaLocked(key, channel, value, false);
        // The counter stops at 2^30, so a huge channels array cannot overflow it.
        if (channel < 1 << 30) ++channel;
    });
    publishLanesLocked(now);
}

void AudioLinkCore::takeOnkaLocked(const std::string& key, int channel, const JsonValue& value, bool learn) {
    // Only bools and finite numbers are taken. Anything else leaves the mirror, bus and lanes
    // untouched.
    if (value.kind != JsonValue::Bool && (value.kind != JsonValue::Number || !std::isfinite(value.number))) return;
    const double v = value.kind == JsonValue::Bool ? (value.flag ? 1.0 : 0.0) : value.number;
    // A whole number from 0 to 2^32-1 under "master.channels" on the global channel sets inUse. A
    // bool never does.
    if (channel == -1 && key == "master.channels" && value.kind == JsonValue::Number && v >= 0 && v <= 4294967295.0 &&
        v == std::floor(v))
        inUse.store(static_cast<int64_t>(v));

    const auto known = params_.find(key);
    const OnkaParam* param = known == params_.end() ? nullptr : &known->second;
    double n;
    // Values are normalised to 0..1. Hz with 20..20000 and v=632.5 gives log(31.6)/log(1000) =
    // 0.5. A linear range of 0..10 with v=2.5 gives 0.25, clamped, and min >= max gives 0. An
    // unknown key is treated as already normalised and clamped.
    if (value.kind == JsonValue::Bool) {
        n = v;
    } else if (param && param->unit == "Hz" && 0 < param->min && param->min < param->max) {
        n = v <= param->min ? 0 : (v >= param->max ? 1 : std::log(v / param->min) / std::log(param->max / param->min));
    } else if (param) {
        n = param->min < param->max ? (v - param->min) / (static_cast<double>(param->max) - param->min) : 0;
        n = n < 0 ? 0 : (n > 1 ? 1 : n);
    } else {
        n = v < 0 ? 0 : (v > 1 ? 1 : v);
    }
    const float nf = static_cast<float>(n);

    // An existing (key, channel) pair is always updated. A new pair is dropped once values_ holds
    // kMaxValues entries.
    const auto slot = values_.find({key, channel});
    if (slot != values_.end())
        slot->second = nf;
    else if (values_.size() < kMaxValues)
        values_.emplace(std::make_pair(key, channel), nf);

    if (linkBus()) {
        // Global -1 maps to kOnkaGlobal. Master -2 and channels above kOnkaGlobal never reach the
        // bus.
        const int busSlot = channel == -1 ? kOnkaGlobal : channel;
        if (busSlot >= 0 && busSlot <= kOnkaGlobal) {
            const uint16_t index = linkBus()->internOnkaKey(key);
            if (index != kNoOnkaKey) linkBus()->setOnkaValue(index, busSlot, nf);
        }
    }

    // Every learning lane binds to this key, so two lanes learning at once end on the same target.
    // The label adds a prefix: channel 2 with name "Rate" becomes "ch 3 Rate". Any lane bound to
    // this key and channel, including one just learned, takes the value and is marked fresh.
    for (int k = 0; k < 4; ++k) {
        OnkaLane& lane = lanes_[k];
        if (learn && lane.learning) {
            lane.key = key;
            lane.channel = channel;
            lane.learning = false;
            const std::string base = param && !param->name.empty() ? param->name : key;
            if (channel == -2)
                lane.label = "master " + base;
            else if (channel == -1)
                lane.label = base;
            else
                lane.label = "ch " + std::to_string(channel + 1) + " " + base;
        }
        if (lane.key == key && lane.channel == channel) {
            laneValue_[k] = nf;
            laneFresh_[k] = true;
        }
    }
}

void AudioLinkCore::publishLanesLocked(uint64_t now) {
    if (!linkBus()) return;
    for (int k = 0; k < 4; ++k) {
        // A lane stays fresh until learnLane clears it, so each call resends its latest value. A
        // now of 0 is sent as 1.
        if (laneFresh_[k]) linkBus()->setLane(kLaneOnkaA + k, laneValue_[k], now > 0 ? now : 1);
    }
}

void AudioLinkCore::publishCommitted(uint64_t now) {
    // If another thread holds the mutex, this skips rather than waits, and the lanes go out on a
    // later call.
    std::unique_lock<std::mutex> lock(paramsMutex_, std::try_to_lock);
    if (lock.owns_lock()) publishLanesLocked(now);
}

void AudioLinkCore::deriveOnka(int count, uint64_t now) {
    double dt = 0;
    // dt is in seconds since the last call and is capped at 0.1. It is 0 on the first call or when
    // now has not advanced. lastDerive_ moves on even when there is no bus.
    if (lastDerive_ != 0 && lastDerive_ < now) dt = std::min(static_cast<double>(now - lastDerive_) * 1e-9, 0.1);
    lastDerive_ = now;
    if (!linkBus()) return;
    const uint16_t rateKey = linkBus()->findOnkaKey("flanger.rateHz");
    const uint16_t depthKey = linkBus()->findOnkaKey("flanger.sweepMs");
    // Reads the channel slot and falls back to the global slot when that is NaN. An unknown key
    // gives NaN.
    auto read = [this](uint16_t key, int slot) {
        if (key == kNoOnkaKey) return static_cast<float>(NAN);
        const float v = linkBus()->onkaValue(key, slot);
        return std::isnan(v) ? linkBus()->onkaValue(key, kOnkaGlobal) : v;
    };
    const int n = count < 16 ? count : 16;
    for (int i = 0; i < n; ++i) {
        double rate = read(rateKey, i);
        if (!std::isnan(rate)) {
            float lo, hi;
            bool logScale;
            linkBus()->onkaRange(rateKey, lo, hi, logScale);
            // The bus holds rate normalised, so it is mapped back to Hz. On a log range of
            // 0.1..10, 0.5 gives 0.1*100^0.5 = 1 Hz. A linear range gives n*(hi-lo)+lo.
            if (lo < hi) rate = logScale && lo > 0 ? lo * std::pow(static_cast<double>(hi) / lo, rate) : rate * (hi - lo) + lo;
        }
        const double depth = read(depthKey, i);
        // A channel missing either value keeps its previous phase and sweep.
        if (std::isnan(rate) || std::isnan(depth)) continue;
        // The phase advances rate*dt cycles and fmod keeps it below 1. A non-finite phase restarts
        // at 0.
        flangerPhase_[i] = std::fmod(flangerPhase_[i] + rate * dt, 1.0);
        if (!std::isfinite(flangerPhase_[i])) flangerPhase_[i] = 0;
        const uint16_t sweep = linkBus()->internOnkaKey("flanger.sweep");
        if (sweep != kNoOnkaKey) {
            // Depth is tripled and capped at 1, then scaled by a sine mapped to 0..1. Depth 0.2 at
            // phase 0.25 gives 0.6*1 = 0.6.
            const double amount = std::min(depth * 3, 1.0) * (0.5 + 0.5 * std::sin(2 * M_PI * flangerPhase_[i]));
            linkBus()->setOnkaValue(sweep, i, static_cast<float>(amount));
        }
    }
}

// Bumping paramsRev changes the rev in the next onkaParams message. Lanes, lane values and bus
// values are left as they are.
void AudioLinkCore::clearMirror() {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    params_.clear();
    keys_.clear();
    values_.clear();
    paramsRev.fetch_add(1);
    inUse.store(-1);
}

bool AudioLinkCore::learnLane(int lane, bool learn, bool clear) {
    // Lanes outside 0..3 are refused. clear drops the binding and freshness before the learning
    // flag is set. learn=false without clear only cancels learning and keeps the binding.
    if (lane < 0 || lane > 3) return false;
    std::lock_guard<std::mutex> lock(paramsMutex_);
    if (clear) {
        lanes_[lane] = OnkaLane{};
        laneFresh_[lane] = false;
    }
    lanes_[lane].learning = learn;
    return true;
}

std::vector<AudioLinkCore::OnkaLane> AudioLinkCore::onkaLanes() const {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    return std::vector<OnkaLane>(lanes_, lanes_ + 4);
}

// A module is listed when its "<module>.engaged" value on this channel is at least 0.5; NaN fails
// the !(>=) test. The filter and reverb are listed when their bus gate is on and a value exists in
// the channel slot (0..15) or global. Without a bus the list is empty.
std::vector<std::string> AudioLinkCore::engagedLocked(int channel) const {
    std::vector<std::string> out;
    if (!linkBus()) return out;
    std::string module;
    for (const auto& [pair, value] : values_) {
        if (pair.second != channel || !(value >= 0.5f)) continue;
        if (suffixIsEngaged(pair.first, module)) out.push_back(module);
    }
    auto gated = [&](const char* key, const char* name) {
        const uint16_t k = linkBus()->findOnkaKey(key);
        if (k == kNoOnkaKey || !linkBus()->onkaGate(k, channel)) return;
        float v = channel >= 0 && channel <= 15 ? linkBus()->onkaValue(k, channel) : NAN;
        if (std::isnan(v)) v = linkBus()->onkaValue(k, kOnkaGlobal);
        if (!std::isnan(v)) out.push_back(name);
    };
    gated("filter.lowpassHz", "filter");
    gated("send.reverb", "reverb");
    return out;
}

std::vector<std::string> AudioLinkCore::onkaEngaged(int channel) const {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    return engagedLocked(channel);
}

// Never blocks. On false, lanes and engaged are untouched; on true, engaged holds one list for
// each channel from 0 to channels-1.
bool AudioLinkCore::tryMirrorSnapshot(int channels, std::vector<OnkaLane>& lanes,
                                      std::vector<std::vector<std::string>>& engaged) const {
    std::unique_lock<std::mutex> lock(paramsMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    lanes.assign(lanes_, lanes_ + 4);
    engaged.clear();
    for (int c = 0; c < channels; ++c) engaged.push_back(engagedLocked(c));
    return true;
}

std::string AudioLinkCore::onkaParamsMessage() const {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    std::string list = "[";
    // Params are emitted in keys_ order, which is the order each key was first seen.
    for (const std::string& key : keys_) {
        const auto it = params_.find(key);
        if (it == params_.end()) continue;
        const OnkaParam& p = it->second;
        JsonWriter w;
        w.str("key", key);
        w.str("name", p.name);
        w.str("module", p.module);
        w.str("kind", p.isBool ? "bool" : "number");
        w.sep("readOnly") += p.readOnly ? "true" : "false";
        w.str("unit", p.unit);
        if (!p.isBool) {
            w.num("min", p.min);
            w.num("max", p.max);
        }
        // Once list holds more than "[", an entry has been written, so a comma goes before the
        // next one.
        if (list.size() > 1) list += ',';
        list += w.str();
    }
    list += ']';
    JsonWriter w("onkaParams");
    w.integer("rev", paramsRev.load());
    w.raw("params", list);
    return w.str();
}

}  // namespace virel
