// The media library: the name rules, the root's text operations, the listing of a real tree
// (hidden folders, link loops, wrong case, other files), probes, cached thumbnails and the
// random pick.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/process.h"
#include "sources/clip_fixtures.h"
#include "sources/media_library.h"

namespace {

namespace fs = std::filesystem;
using namespace virel;

TEST(MediaRules, ClipNames) {
    const std::pair<const char*, bool> cases[] = {
        {"a.MP4", true},      {"b.c.webm", true}, {"x.mov", true},   {"x.m4v", true},    {"x.mkv", true},
        {"x.avi", true},      {"x.mpg", true},    {"x.MPEG", true},  {".mp4", false},    {"clip", false},
        {"clip.txt", false},  {"clip.mp4.bak", false}, {"", false}, {"clip.", false},   {"mp4", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(isClipName(name), want) << name;
}

TEST(MediaRules, SafeClipPaths) {
    // A safe path is relative, with non-empty segments that never start with a dot, so .., ./ and
    // hidden folders fail; a trailing slash, a backslash or the embedded NUL of the seven-byte
    // string also fail.
    const std::pair<std::string, bool> cases[] = {
        {"sets/night/a.mov", true}, {"a.mov", true},          {"/a.mov", false},      {"../a.mov", false},
        {"sets/.hidden/a.mov", false}, {"sets//a.mov", false}, {"sets/", false},       {"sets\\a.mov", false},
        {"", false},                {"./a.mov", false},       {std::string("a\0b.mov", 7), false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(isSafeClipPath(path), want) << path;
}

TEST(MediaRules, RootResolveAndIdentify) {
    // Every expectation holds with or without a trailing slash on the root; identify strips the
    // root only at a folder boundary, so /media/clipsx stays whole and the root itself comes back
    // unchanged.
    for (const char* root : {"/media/clips", "/media/clips/"}) {
        const MediaRoot r{root};
        SCOPED_TRACE(root);
        EXPECT_EQ(r.identify(r.resolve("x/y.mp4")), "x/y.mp4");
        EXPECT_EQ(r.identify("/media/clips/x/y.mp4"), "x/y.mp4");
        EXPECT_EQ(r.identify("/other/y.mp4"), "/other/y.mp4");
        EXPECT_EQ(r.identify("/media/clipsx/y.mp4"), "/media/clipsx/y.mp4");
        EXPECT_EQ(r.identify("/media/clips/"), "/media/clips/");
        EXPECT_EQ(r.resolve("/abs/z.mov"), "/abs/z.mov");
        EXPECT_EQ(r.resolve(""), "");
        EXPECT_EQ(r.identify(""), "");
    }
    EXPECT_EQ(MediaRoot{"/media/clips"}.resolve("x/y.mp4"), "/media/clips/x/y.mp4");
    EXPECT_EQ(MediaRoot{"/media/clips/"}.resolve("x/y.mp4"), "/media/clips/x/y.mp4");
    // An empty root adds no prefix and strips none.
    EXPECT_EQ(MediaRoot{""}.resolve("x/y.mp4"), "x/y.mp4");
    EXPECT_EQ(MediaRoot{""}.identify("/a/b.mp4"), "/a/b.mp4");
}

// The expected id comes from Python, not the library: the first 12 hex digits of the SHA-1 of the
// relative path, with surrogateescape so bytes that are not UTF-8 are hashed as they are.
std::string independentSha1Id(const std::string& text) {
    const auto r = test::runProcess({"/usr/bin/python3", "-c",
                                     "import hashlib,sys;print(hashlib.sha1(sys.argv[1].encode('utf-8','surrogateescape')).hexdigest()[:12],end='')",
                                     text});
    return r.out;
}

class LibraryTree : public testing::Test {
protected:
    // The tree mixes clips with what the listing must skip: hidden folders, non-clip files, a
    // folder named like a clip, a name with a byte that is not UTF-8, and two directory links.
    void SetUp() override {
        char tmpl[] = "/tmp/virel_library_XXXXXX";
        root_ = mkdtemp(tmpl);
        file("a.mp4", "aaaa");
        file(".thumbs/123.jpg", "x");
        file(".hidden/b.mp4", "bb");
        file("sub/c.MOV", "ccc");
        file("notes.txt", "n");
        file("sub/clip.mp4.bak", "n");
        file("dir.mp4/d.mkv", "dddddd");
        file(std::string("bad\xff") + ".mp4", "z");
        // A relative link target is read from the link's own folder, so sub/loop points back at
        // the root, while also_sub gives sub's clip a second path.
        fs::create_directory_symlink("..", root_ + "/sub/loop");
        fs::create_directory_symlink(root_ + "/sub", root_ + "/also_sub");
    }
    void TearDown() override { fs::remove_all(root_); }
    void file(const std::string& rel, const std::string& bytes) {
        const fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string root_;
};

TEST_F(LibraryTree, ListsClipsOnceInByteOrderWithTheirIds) {
    MediaLibrary lib(root_, nullptr, nullptr);
    // Byte order puts a.mp4 before dir.mp4/d.mkv before sub/c.MOV, bytes are the file sizes, and
    // sub/c.MOV appears once, under its real path only; the 0xff name is absent.
    const std::string want = std::string("[") +                                                                  //
                             R"({"id":")" + independentSha1Id("a.mp4") + R"(","path":"a.mp4","bytes":4},)" +        //
                             R"({"id":")" + independentSha1Id("dir.mp4/d.mkv") + R"(","path":"dir.mp4/d.mkv","bytes":6},)" +
                             R"({"id":")" + independentSha1Id("sub/c.MOV") + R"(","path":"sub/c.MOV","bytes":3}])";
    EXPECT_EQ(lib.listJson(), want);
    EXPECT_EQ(MediaLibrary("", nullptr, nullptr).listJson(), "[]");
    EXPECT_EQ(MediaLibrary(root_ + "/nothing", nullptr, nullptr).listJson(), "[]");
}

// resolve gives the absolute path only for a safe clip name of an existing regular file, and an
// empty string otherwise.
TEST_F(LibraryTree, ResolveAcceptsOnlySafeClipNamesOfRegularFiles) {
    MediaLibrary lib(root_, nullptr, nullptr);
    EXPECT_EQ(lib.resolve("sub/c.MOV"), root_ + "/sub/c.MOV");
    for (const char* name : {"notes.txt", ".hidden/b.mp4", "../a.mp4", "/a.mp4", "dir.mp4", "missing.mp4", "sub//c.MOV"})
        EXPECT_EQ(lib.resolve(name), "") << name;
}

TEST_F(LibraryTree, AClipExistsOnlyAsARegularFile) {
    const MediaRoot root{root_};
    EXPECT_TRUE(clipFileExists(root, "sub/c.MOV"));
    EXPECT_TRUE(clipFileExists(MediaRoot{}, root_ + "/a.mp4"));  // an absolute name passes the root
    for (const char* name : {"", "missing.mp4", "dir.mp4", "sub", "sub/c.MOV/x"})
        EXPECT_FALSE(clipFileExists(root, name)) << name;
}

TEST_F(LibraryTree, ThumbnailsAreMadeOnceAndCachedAtomically) {
    int made = 0;
    // The maker counts its calls and names the file it was given, so the test sees the absolute
    // path and whether the cache answered.
    MediaLibrary lib(root_, nullptr, [&made](const std::string& file, int maxWidth) {
        ++made;
        EXPECT_EQ(maxWidth, 320);
        return "jpeg of " + file;
    });
    std::string id;
    EXPECT_EQ(lib.thumbnail("sub/c.MOV", id), "jpeg of " + root_ + "/sub/c.MOV");
    EXPECT_EQ(id, clipIdFor("sub/c.MOV"));
    std::string again;
    EXPECT_EQ(lib.thumbnail("sub/c.MOV", again), "jpeg of " + root_ + "/sub/c.MOV");
    EXPECT_EQ(made, 1);
    // Only the cache file: no temporary left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ + "/.thumbs")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The cache file is named by the clip id; besides the 123.jpg already there, nothing may be
    // left, such as a temporary from the write.
    EXPECT_EQ(names, (std::vector<std::string>{"123.jpg", id + ".jpg"}));

    std::string untouched = "keep";
    // An unsafe name is refused before the id or the maker is touched.
    EXPECT_EQ(lib.thumbnail("../a.mp4", untouched), "");
    EXPECT_EQ(untouched, "keep");
    EXPECT_EQ(made, 1);
}

TEST_F(LibraryTree, AThumbnailIsStillAnsweredWhenTheCacheCannotBeWritten) {
    fs::remove_all(root_ + "/.thumbs");
    file(".thumbs", "a file where the folder should be");
    int made = 0;
    // Each call returns one more j, so j then jj proves the second answer was made afresh: with
    // .thumbs a plain file nothing was cached, yet the thumbnail still came back.
    MediaLibrary lib(root_, nullptr, [&made](const std::string&, int) { return std::string(++made, 'j'); });
    std::string id;
    EXPECT_EQ(lib.thumbnail("a.mp4", id), "j");
    EXPECT_EQ(lib.thumbnail("a.mp4", id), "jj");
}

TEST_F(LibraryTree, RandomClipNeverPicksTheExcludedOne) {
    fs::remove_all(root_ + "/sub");
    fs::remove_all(root_ + "/dir.mp4");
    MediaLibrary lib(root_, nullptr, nullptr);
    EXPECT_EQ(lib.randomClip("a.mp4"), "");
    // b.webm is written after the library was built and the next picks find it.
    file("b.webm", "b");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lib.randomClip("a.mp4"), "b.webm");
    bool sawA = false, sawB = false;
    // With no exclusion both clips must show up in 64 picks, which an even pick would miss only
    // once in 2^63.
    for (int i = 0; i < 64; ++i) {
        const std::string pick = lib.randomClip("");
        sawA |= pick == "a.mp4";
        sawB |= pick == "b.webm";
    }
    EXPECT_TRUE(sawA && sawB);
}

TEST(MediaProbe, DisplayedSizeAndDuration) {
    auto& fx = test::ClipFixtures::get();
    fx.prepare({"red_h264.mp4", "rotated.mp4", "anamorphic.mp4", "white_mpeg2.mpg", "audio_only.mp4", "red_640x480.mp4"});
    struct Case {
        const char* file;
        bool ok;
        int width, height;
        double duration;
    };
    // Sizes are as displayed: 64 by 4/3 is 85.33, truncated to 85; durations need only be within
    // 0.1 s.
    const Case cases[] = {
        {"red_h264.mp4", true, 64, 48, 0.5},
        {"rotated.mp4", true, 32, 64, 0.5},     // turned upright
        {"anamorphic.mp4", true, 85, 48, 0.5},  // 64 x 4/3
        {"white_mpeg2.mpg", true, 64, 48, 0.5},
        {"audio_only.mp4", false, 0, 0, 0},
        {"text.mp4", false, 0, 0, 0},
        {"fifo.mp4", false, 0, 0, 0},
        {"folder.mp4", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ClipInfo info;
        EXPECT_EQ(virelProbeClip(fx.path(c.file), info), c.ok) << c.file;
        if (!c.ok) continue;
        EXPECT_EQ(info.width, c.width) << c.file;
        EXPECT_EQ(info.height, c.height) << c.file;
        EXPECT_NEAR(info.duration, c.duration, 0.1) << c.file;
    }
}

TEST(MediaProbe, ThumbnailIsAnUprightJpegOfTheClip) {
    auto& fx = test::ClipFixtures::get();
    struct Case {
        const char* file;
        int maxWidth, width, height;
    };
    // Thumbnails keep the aspect and only shrink: 640x480 at a 320 limit gives 320x240, the
    // 32-wide rotated clip stays 32x64, and 64x48 at 16 gives 16x12.
    for (const Case c : {Case{"red_640x480.mp4", 320, 320, 240}, Case{"rotated.mp4", 320, 32, 64},
                         Case{"red_h264.mp4", 16, 16, 12}}) {
        const std::string jpeg = virelClipThumbnail(fx.path(c.file), c.maxWidth);
        ASSERT_FALSE(jpeg.empty()) << c.file;
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &space), 0);
        EXPECT_EQ(w, c.width) << c.file;
        EXPECT_EQ(h, c.height) << c.file;
        std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
        ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
        // The middle pixel is row h/2, column w/2 at three bytes each, byte 312 for 16x12, and
        // must read strongly red with little green.
        const size_t mid = (static_cast<size_t>(h / 2) * w + w / 2) * 3;
        EXPECT_GT(rgb[mid], 230) << c.file;
        EXPECT_LT(rgb[mid + 1], 30) << c.file;
        tjDestroy(tj);
    }
    for (const char* bad : {"text.mp4", "audio_only.mp4", "fifo.mp4", "missing.mp4"})
        EXPECT_EQ(virelClipThumbnail(fx.path(bad), 320), "") << bad;
}

}  // namespace
