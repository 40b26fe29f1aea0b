#pragma once
// Tiny test clips made with the ffmpeg command line into a temporary folder, once per test
// binary, and removed when it ends. Never committed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.h"

namespace virel::test {

class ClipFixtures {
public:
    static ClipFixtures& get() {
        static ClipFixtures f;
        return f;
    }
    // The clip's path, made on first use. A clip that could not be made is missing (the test
    // that needs it fails; error() holds the ffmpeg complaint).
    std::string path(const std::string& name) {
        prepare({name});
        return dir_ + "/" + name;
    }
    // Makes several clips at once, four ffmpeg runs at a time (most of each run is start-up).
    void prepare(const std::vector<std::string>& names) {
        std::vector<std::string> todo, derived;  // derived clips are made from others, after them
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& n : names)
                if (made_.insert(n).second) (recipes_.count(n) ? todo : derived).push_back(n);
        }
        std::vector<std::thread> workers;
        std::atomic<size_t> next{0};
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < todo.size();) makeOne(todo[i]);
            });
        }
        for (auto& t : workers) t.join();
        for (const auto& n : derived) makeOne(n);
    }
    const std::string& dir() const { return dir_; }
    std::string error(const std::string& name) {
        path(name);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = errors_.find(name);
        return it == errors_.end() ? std::string() : it->second;
    }

private:
    using Args = std::vector<std::string>;
    struct Recipe {
        Args input, output;
    };

    ClipFixtures() {
        char tmpl[] = "/tmp/virel_clips_XXXXXX";
        const char* made = mkdtemp(tmpl);
        dir_ = made ? made : "/nonexistent";
        auto lavfi = [](const std::string& src) { return Args{"-f", "lavfi", "-i", src}; };
        auto colour = [&](const char* c, const char* size = "64x48") {
            return lavfi(std::string("color=c=") + c + ":s=" + size + ":r=10:d=0.5");
        };
        const std::string timeline =
            "color=c=red:s=64x48:r=10:d=1[a];color=c=0x00FF00:s=64x48:r=10:d=1[b];color=c=blue:s=64x48:r=10:d=1[c];"
            "[a][b][c]concat=n=3";
        recipes_ = {
            {"red_h264.mp4", {colour("red"), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            {"red_640x480.mp4", {colour("red", "640x480"), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            {"green_hevc.mp4", {colour("0x00FF00"), {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=none"}}},
            {"blue_vp9.webm", {colour("blue"), {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p"}}},
            {"white_mpeg2.mpg", {colour("white"), {"-c:v", "mpeg2video", "-f", "mpegts"}}},
            {"yellow_mjpeg.avi", {colour("yellow"), {"-c:v", "mjpeg", "-q:v", "2"}}},
            {"cyan_prores.mov", {colour("cyan"), {"-c:v", "prores_ks"}}},
            {"magenta_10bit.mkv", {colour("magenta"), {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}}},
            {"red_444.mp4", {colour("red"), {"-c:v", "libx264", "-pix_fmt", "yuv444p"}}},
            {"odd_65x49.mkv", {colour("blue"), {"-vf", "scale=65:49", "-c:v", "libx264", "-pix_fmt", "yuv444p"}}},
            // Ten pictures each of red, green and blue at 10 a second: what shows when is visible.
            {"rgb_timeline.avi", {{"-filter_complex", timeline}, {"-c:v", "mjpeg", "-q:v", "2"}}},
            {"rgb_timeline.mp4", {{"-filter_complex", timeline}, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"}}},
            {"anamorphic.mp4", {colour("red"), {"-vf", "setsar=4/3", "-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            {"rotated.mp4", {colour("red", "64x32"), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            // One colour that each wrong matrix or range shifts visibly, tagged BT.709; and
            // untagged, encoded with the matrix a player assumes for its height (BT.601 below
            // 720 lines, BT.709 from 720).
            {"tagged709.mp4", {lavfi("color=c=0x3080C0:s=64x48:r=10:d=0.2"),
                               {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709",
                                "-color_range", "tv", "-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            {"untagged601.mp4", {lavfi("color=c=0x3080C0:s=64x48:r=10:d=0.2"),
                                 {"-vf", "scale=out_color_matrix=bt601:out_range=tv", "-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            {"untagged720.mp4", {lavfi("color=c=0x3080C0:s=1280x720:r=10:d=0.1"),
                                 {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            // A picture-size change inside one stream: two transport streams back to back.
            {"part_a.ts", {colour("red"), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}},
            {"part_b.ts", {colour("blue", "32x24"), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset", "0.5"}}},
            {"audio_only.mp4", {lavfi("sine=frequency=440:duration=0.3"), {"-c:a", "aac"}}},
        };
        write("empty.mp4", "");
        write("text.mp4", "this is not a movie\n");
        std::string noise(4096, '\0');
        uint32_t s = 12345;
        for (char& c : noise) {
            s = s * 1103515245u + 12345u;
            c = static_cast<char>(s >> 24);
        }
        write("random.mp4", noise);
        ::mkfifo((dir_ + "/fifo.mp4").c_str(), 0644);
        ::mkdir((dir_ + "/folder.mp4").c_str(), 0755);
        made_ = {"empty.mp4", "text.mp4", "random.mp4", "fifo.mp4", "folder.mp4", "missing.mp4"};
    }
    ~ClipFixtures() {
        if (getenv("VIREL_KEEP_CLIPS")) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void makeOne(const std::string& name) {
        if (name == "size_change.mpg") {
            prepare({"part_a.ts", "part_b.ts"});
            write(name, slurp(dir_ + "/part_a.ts") + slurp(dir_ + "/part_b.ts"));
        } else if (name == "truncated.mp4") {
            const std::string whole = slurp(path("red_h264.mp4"));
            write(name, whole.substr(0, whole.size() / 3));
        } else if (auto it = recipes_.find(name); it != recipes_.end()) {
            Args argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
            argv.insert(argv.end(), it->second.input.begin(), it->second.input.end());
            argv.insert(argv.end(), it->second.output.begin(), it->second.output.end());
            argv.push_back(dir_ + "/" + name);
            const ProcessResult r = runProcess(argv);
            if (r.status != 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                errors_[name] = r.err.empty() ? "ffmpeg failed" : r.err;
            } else if (name == "rotated.mp4") {
                rotateQuarter(name);
            }
        }
    }
    // Writes a quarter turn clockwise into the track header's matrix, as a phone held upright
    // does (this ffmpeg has no option for it).
    void rotateQuarter(const std::string& name) {
        std::string bytes = slurp(dir_ + "/" + name);
        const size_t at = bytes.find("tkhd");
        if (at == std::string::npos || at + 4 + 40 + 36 > bytes.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_[name] = "no track header";
            return;
        }
        // version 0: version+flags 4, times 8, track 4, reserved 4, duration 4, reserved 8,
        // layer 2, group 2, volume 2, reserved 2 = 40 bytes, then the 3x3 matrix.
        const size_t m = at + 4 + 40;
        const uint32_t matrix[9] = {0, 0x00010000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
        for (int i = 0; i < 9; ++i)
            for (int b = 0; b < 4; ++b) bytes[m + i * 4 + b] = static_cast<char>(matrix[i] >> (24 - 8 * b));
        write(name, bytes);
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string dir_;
    std::map<std::string, Recipe> recipes_;  // fixed after construction
    std::mutex mutex_;
    std::set<std::string> made_;                  // guarded by mutex_: made or being made
    std::map<std::string, std::string> errors_;   // guarded by mutex_
};

}  // namespace virel::test
