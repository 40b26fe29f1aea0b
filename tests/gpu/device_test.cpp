// The GPU layer itself: texture store handles, uploads and read-back orientation, pipeline
// building and its failure messages, pipeline choice, uniform block layout, command buffers.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "params/uniforms.h"
#include "support/gpu_fixture.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// Every test in this file dereferences the returned device, so a missing one is reported through
// ADD_FAILURE and then the process aborts. Carrying on with a null pointer would crash later in a
// less readable way.
Gpu& gpu() {
    std::string error;
    Gpu* g = test::sharedGpu(&error);
    if (!g) {
        ADD_FAILURE() << error;
        std::abort();  // every test here needs the device
    }
    return *g;
}

// Builds tightly packed RGBA8 bytes, rows from the top, so that every pixel differs and any flip
// or transpose changes the result. For example, pixel (x 1, y 2) becomes red 130, green 55, blue 0
// and alpha 203. With the sizes used here (up to 5 wide and 4 high), no channel goes past 255.
std::vector<uint8_t> distinctPicture(int w, int h) {
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            px.push_back(static_cast<uint8_t>(y * 60 + 10));  // red says which row
            px.push_back(static_cast<uint8_t>(x * 50 + 5));   // green says which column
            px.push_back(y == 0 ? 255 : 0);                   // the top row alone is blue
            px.push_back(static_cast<uint8_t>(200 + x + y));
        }
    return px;
}

// Handle 0 never names a texture. make returns the store's size after appending, which makes
// handles 1-based positions, and one past the size reads as null.
TEST(TextureStore, HandlesAreOneBasedAndStayValid) {
    TextureStore& store = gpu().textures();
    EXPECT_EQ(store.get(0), nullptr);
    const uint32_t a = store.make(3, 2, TexFormat::RGBA8);
    ASSERT_NE(a, 0u);
    // The store is shared with the other tests and may already hold textures, so the handle is
    // compared with size() rather than with 1.
    EXPECT_EQ(a, store.size());
    EXPECT_EQ(store.get(static_cast<uint32_t>(store.size()) + 1), nullptr);

    // 3 * 2 * 4 is exactly width times height times 4 bytes for RGBA8; the store rejects counts
    // that do not fit (see FailuresChangeNothing).
    ASSERT_TRUE(store.upload(a, distinctPicture(3, 2).data(), 3 * 2 * 4));
    const uint32_t b = store.make(5, 4, TexFormat::RGBA16F);
    const uint32_t c = store.make(1, 1, TexFormat::R8);
    ASSERT_NE(b, 0u);
    // Handles are handed out consecutively, whatever the format or size of each texture.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);

    // The earlier handle still names the same texture, contents and all.
    ASSERT_NE(store.get(a), nullptr);
    EXPECT_EQ(store.get(a)->width(), 3);
    std::vector<uint8_t> back;
    ASSERT_TRUE(store.readRGBA8(a, back));
    EXPECT_EQ(back, distinctPicture(3, 2));
    // frame() gives a snapshot of the handle, format and size. For handle 0 it gives an invalid
    // frame rather than failing.
    const Frame fb = store.frame(b);
    EXPECT_EQ(fb.handle, b);
    EXPECT_EQ(fb.format, TexFormat::RGBA16F);
    EXPECT_EQ(fb.width, 5);
    EXPECT_EQ(fb.height, 4);
    EXPECT_FALSE(store.frame(0).valid());
}

// Each rejected request must return 0 or false and leave the store's size and existing textures as
// they were: zero width, negative height, a width of 1 << 20, and adopting a default-constructed
// texture.
TEST(TextureStore, FailuresChangeNothing) {
    TextureStore& store = gpu().textures();
    const size_t before = store.size();
    EXPECT_EQ(store.make(0, 4, TexFormat::RGBA8), 0u);
    EXPECT_EQ(store.make(4, -1, TexFormat::RGBA8), 0u);
    EXPECT_EQ(store.make(1 << 20, 1, TexFormat::RGBA8), 0u);
    EXPECT_EQ(store.adopt(GpuTexture{}), 0u);
    EXPECT_EQ(store.size(), before);

    const uint32_t h = store.make(2, 2, TexFormat::RGBA8);
    ASSERT_NE(h, 0u);
    const uint8_t px[16] = {};
    // A 2x2 RGBA8 texture needs 16 bytes, and 12 covers only three pixels.
    EXPECT_FALSE(store.upload(h, px, 12));  // one pixel short
    EXPECT_FALSE(store.upload(0, px, 16));
    EXPECT_FALSE(store.replace(h, GpuTexture{}));
    // A valid replacement texture is still refused when the handle lies past the end of the store.
    EXPECT_FALSE(store.replace(static_cast<uint32_t>(store.size()) + 1, GpuTexture::create(2, 2, TexFormat::RGBA8)));
    // The failed replace left the original 2-wide texture under the handle.
    EXPECT_EQ(store.get(h)->width(), 2);
    std::vector<uint8_t> out;
    EXPECT_FALSE(store.readRGBA8(0, out));
}

// replace moves the new texture in under the old handle, so t is left invalid. The store does not
// grow, and width and format now follow the new texture.
TEST(TextureStore, ReplaceKeepsTheHandle) {
    TextureStore& store = gpu().textures();
    const uint32_t h = store.make(2, 2, TexFormat::RGBA8);
    const size_t before = store.size();
    GpuTexture t = GpuTexture::create(4, 1, TexFormat::RGBA16F);
    ASSERT_TRUE(t.valid());
    ASSERT_TRUE(store.replace(h, std::move(t)));
    EXPECT_FALSE(t.valid());
    EXPECT_EQ(store.size(), before);
    EXPECT_EQ(store.get(h)->width(), 4);
    EXPECT_EQ(store.get(h)->format(), TexFormat::RGBA16F);
    const float px[16] = {2.5f, -1.0f, 0.25f, 1.0f};
    // 16 floats are four channels for each of the 4x1 pixels; only the first pixel gets non-zero
    // values.
    ASSERT_TRUE(store.uploadFloats(h, px, 16));
    std::vector<float> out;
    ASSERT_TRUE(store.readFloats(h, out));
    EXPECT_FLOAT_EQ(out[0], 2.5f);  // RGBA16F keeps values outside 0..1
    EXPECT_FLOAT_EQ(out[1], -1.0f);
    EXPECT_FLOAT_EQ(out[2], 0.25f);
}

// Every format must read back as black with alpha 255, even R8, which has no alpha channel of its
// own. Only red and alpha are checked per pixel.
TEST(TextureStore, NewTexturesAreOpaqueBlack) {
    TextureStore& store = gpu().textures();
    for (TexFormat f : {TexFormat::RGBA8, TexFormat::RGBA16F, TexFormat::R8}) {
        const uint32_t h = store.make(3, 3, f);
        std::vector<uint8_t> out;
        ASSERT_TRUE(store.readRGBA8(h, out)) << texFormatName(f);
        for (size_t i = 0; i < out.size(); i += 4) {
            EXPECT_EQ(out[i], 0);
            EXPECT_EQ(out[i + 3], 255) << texFormatName(f);
        }
    }
}

TEST(TextureStore, UploadFormats) {
    TextureStore& store = gpu().textures();
    // An R8 upload takes one byte per pixel. Read-back widens each byte to red, with green and
    // blue 0 and alpha 255.
    const uint32_t r8 = store.make(2, 1, TexFormat::R8);
    const uint8_t grey[2] = {7, 250};
    ASSERT_TRUE(store.upload(r8, grey, 2));
    std::vector<uint8_t> out;
    ASSERT_TRUE(store.readRGBA8(r8, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 0, 0, 255, 250, 0, 0, 255}));

    // RGBA16F from raw half floats: 0x3C00 = 1.0, 0xC000 = -2.0, 0x3800 = 0.5, 0x4200 = 3.0.
    const uint32_t hf = store.make(1, 1, TexFormat::RGBA16F);
    const uint16_t halves[4] = {0x3C00, 0xC000, 0x3800, 0x4200};
    // sizeof halves is 8 bytes, which is one RGBA16F pixel.
    ASSERT_TRUE(store.upload(hf, halves, sizeof halves));
    std::vector<float> f;
    ASSERT_TRUE(store.readFloats(hf, f));
    EXPECT_EQ(f, (std::vector<float>{1.0f, -2.0f, 0.5f, 3.0f}));
}

// A lost or a doubled V flip anywhere between upload, pass and read-back turns this over.
TEST(Orientation, PassthroughKeepsTheTopRowOnTop) {
    // Both targets are compared through runPass's rgba8 bytes against the input, so the RGBA16F
    // round trip must also give back the same bytes.
    for (TexFormat out : {TexFormat::RGBA8, TexFormat::RGBA16F}) {
        const test::Picture in = test::Picture::rgba8(4, 3, distinctPicture(4, 3));
        test::PassSetup s;
        s.pipeline = gpu().blitPipeline();
        s.input0 = &in;
        s.outputFormat = out;
        const test::PassOutput o = test::runPass(s);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.rgba8, in.bytes) << texFormatName(out);
    }
}

TEST(Orientation, CopyKeepsTheTopRowOnTop) {
    TextureStore& store = gpu().textures();
    const uint32_t a = store.make(4, 3, TexFormat::RGBA8);
    const uint32_t b = store.make(4, 3, TexFormat::RGBA8);
    // 48 bytes is 4 * 3 pixels times 4 channels.
    ASSERT_TRUE(store.upload(a, distinctPicture(4, 3).data(), 48));
    ASSERT_TRUE(gpu().copy(a, b));
    std::vector<uint8_t> out;
    ASSERT_TRUE(store.readRGBA8(b, out));
    EXPECT_EQ(out, distinctPicture(4, 3));
    // Copying to handle 0 is refused.
    EXPECT_FALSE(gpu().copy(a, 0));
}

// draw must return false, without drawing, for each of these: no target, pipeline 0, an unknown
// pipeline id, and a uniform payload one byte over kMaxUniformBytes.
TEST(Passes, MissingTargetOrPipelineDrawsNothing) {
    Gpu& g = gpu();
    const uint32_t t = g.textures().make(2, 2, TexFormat::RGBA8);
    FullscreenPass p;
    p.pipeline = g.blitPipeline();
    EXPECT_FALSE(g.draw(p));  // no target
    p.target = t;
    p.pipeline = 0;
    EXPECT_FALSE(g.draw(p));
    p.pipeline = 9999;
    EXPECT_FALSE(g.draw(p));
    p.pipeline = g.blitPipeline();
    std::vector<uint8_t> big(kMaxUniformBytes + 1);
    p.uniforms = big.data();
    p.uniformBytes = big.size();
    EXPECT_FALSE(g.draw(p));
    // No window on a surfaceless context: present is refused, not drawn somewhere else.
    EXPECT_FALSE(g.hasWindowTarget());
    EXPECT_FALSE(g.present(t, 2, 2));
    // The present pipeline is built even though this context cannot present.
    EXPECT_NE(g.presentPipeline(), 0u);
}

// A pass whose input handle is 0 samples opaque black. The white target is therefore fully
// overwritten, not left holding what it had before.
TEST(Passes, MissingInputsSampleOpaqueBlack) {
    Gpu& g = gpu();
    const uint32_t t = g.textures().make(2, 2, TexFormat::RGBA8);
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    ASSERT_TRUE(g.textures().upload(t, white, 16));
    FullscreenPass p;
    p.pipeline = g.blitPipeline();
    p.target = t;
    p.input0 = 0;
    ASSERT_TRUE(g.draw(p));
    std::vector<uint8_t> out;
    ASSERT_TRUE(g.textures().readRGBA8(t, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

// The test expects a pipeline for each effect from 1 to kEffectCount - 1 in both formats, and a
// pass pipeline other than the blit. Off and an out-of-range id such as 40 fall back to the blit
// for passes. Among stage indices -1 to 5, only index 2 has its own pipeline; the others give 0,
// and their pass pipeline is the blit.
TEST(Pipelines, ChoiceForPasses) {
    Gpu& g = gpu();
    ASSERT_TRUE(g.pipelinesBuilt());
    const PipelineId blit = g.blitPipeline();
    ASSERT_NE(blit, 0u);
    for (int e = 1; e < kEffectCount; ++e) {
        const auto id = static_cast<EffectId>(e);
        EXPECT_NE(g.effectPipeline(id, TexFormat::RGBA8), 0u) << effectName(e);
        EXPECT_NE(g.effectPipeline(id, TexFormat::RGBA16F), 0u) << effectName(e);
        EXPECT_NE(g.effectPassPipeline(id, TexFormat::RGBA8), blit) << effectName(e);
    }
    EXPECT_EQ(g.effectPipeline(EffectId::Off, TexFormat::RGBA8), 0u);
    EXPECT_EQ(g.effectPassPipeline(EffectId::Off, TexFormat::RGBA16F), blit);
    EXPECT_EQ(g.effectPassPipeline(static_cast<EffectId>(40), TexFormat::RGBA8), blit);
    for (int s = -1; s <= 5; ++s) {
        for (TexFormat f : {TexFormat::RGBA8, TexFormat::RGBA16F}) {
            if (s == 2) {
                EXPECT_NE(g.stagePipeline(s, f), 0u);
                EXPECT_NE(g.stagePassPipeline(s, f), blit);
            } else {
                EXPECT_EQ(g.stagePipeline(s, f), 0u) << s;
                EXPECT_EQ(g.stagePassPipeline(s, f), blit) << s;
            }
        }
    }
    EXPECT_NE(g.ingestPipeline(), 0u);
}

// Each GLSL "Params" block must put every member where the C++ struct has it, and must not
// be larger than the bytes a pass sends (rounded up to 16).
TEST(Pipelines, UniformBlocksMatchTheStructs) {
    // Each block pairs a pipeline with the C++ struct its uniforms come from and the byte offset
    // of each named member.
    Gpu& g = gpu();
    struct Member {
        const char* name;
        size_t offset;
    };
    struct Block {
        const char* what;
        PipelineId pipeline;
        size_t bytes;
        std::vector<Member> members;
    };
// M turns a field into its stringized name paired with its offsetof in the struct, so the GLSL
// lookup uses the same spelling as the C++ field.
#define M(S, f) Member{#f, offsetof(S, f)}
    const std::vector<Block> blocks = {
        {"ingest", g.ingestPipeline(), sizeof(IngestParams), {M(IngestParams, fit)}},
        {"colour", g.effectPipeline(EffectId::Colour, TexFormat::RGBA8), sizeof(Colour),
         {M(Colour, uBrightness), M(Colour, uContrast), M(Colour, uSaturation), M(Colour, uHue), M(Colour, uLift),
          M(Colour, uGamma), M(Colour, uGain)}},
        {"transform", g.effectPipeline(EffectId::Transform, TexFormat::RGBA8), sizeof(Transform),
         {M(Transform, uScale), M(Transform, uRotate), M(Transform, uOffsetX), M(Transform, uOffsetY),
          M(Transform, uAnchorX), M(Transform, uAnchorY), M(Transform, uAspect), M(Transform, uBoundMode)}},
        {"mirror", g.effectPipeline(EffectId::Mirror, TexFormat::RGBA8), sizeof(Mirror),
         {M(Mirror, uCentreX), M(Mirror, uCentreY), M(Mirror, uAngle), M(Mirror, uSegments), M(Mirror, uAspect),
          M(Mirror, uMode)}},
        {"rgbshift", g.effectPipeline(EffectId::RGBShift, TexFormat::RGBA8), sizeof(RGBShift),
         {M(RGBShift, uAmount), M(RGBShift, uAngle), M(RGBShift, uAspect), M(RGBShift, uMode)}},
        {"threshold", g.effectPipeline(EffectId::Threshold, TexFormat::RGBA8), sizeof(Threshold),
         {M(Threshold, uLevels), M(Threshold, uBias), M(Threshold, uSoftness), M(Threshold, uColourAR),
          M(Threshold, uColourAG), M(Threshold, uColourAB), M(Threshold, uColourBR), M(Threshold, uColourBG),
          M(Threshold, uColourBB), M(Threshold, uAspect), M(Threshold, uMode)}},
        {"gradient", g.effectPipeline(EffectId::Gradient, TexFormat::RGBA8), sizeof(Gradient),
         {M(Gradient, uAmount), M(Gradient, uShift), M(Gradient, uMid), M(Gradient, uColourAR),
          M(Gradient, uColourAG), M(Gradient, uColourAB), M(Gradient, uColourBR), M(Gradient, uColourBG),
          M(Gradient, uColourBB), M(Gradient, uColourCR), M(Gradient, uColourCG), M(Gradient, uColourCB)}},
        {"lut", g.effectPipeline(EffectId::Lut, TexFormat::RGBA8), sizeof(Lut),
         {M(Lut, uAmount), M(Lut, uTableSize)}},
        {"xfade", g.stagePipeline(2, TexFormat::RGBA8), sizeof(Xfade),
         {M(Xfade, uMix), M(Xfade, uCurve), M(Xfade, uBlend), M(Xfade, uLevelA), M(Xfade, uLevelB)}},
    };
#undef M
    for (const Block& b : blocks) {
        ASSERT_NE(b.pipeline, 0u) << b.what;
        EXPECT_GT(g.uniformBlockBytes(b.pipeline), 0u) << b.what;
        // The struct size is rounded up to a multiple of 16: 20 bytes allows 32, and 32 allows 32.
        // A larger GLSL block would read past the bytes the pass sends.
        EXPECT_LE(g.uniformBlockBytes(b.pipeline), (b.bytes + 15) & ~size_t(15)) << b.what;
        for (const Member& m : b.members)
            EXPECT_EQ(g.uniformOffset(b.pipeline, m.name), static_cast<int>(m.offset)) << b.what << "." << m.name;
    }
    // The blit takes no uniforms, so it reports a block of 0 bytes.
    EXPECT_EQ(g.uniformBlockBytes(g.blitPipeline()), 0u);
}

// ---- building from a broken copy of the kernels ----

class BrokenKernels : public ::testing::Test {
protected:
    // Builds the directory name from the process id and the test name so concurrent runs do not
    // collide. Anything left over is removed before the kernel tree is copied recursively.
    // EachFailureHasItsMessage calls this again for each case to restore an intact copy.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virel-kernels-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::copy(test::kernelDir(), dir_, fs::copy_options::recursive);
    }
    // The broken copy is removed after each test so it does not build up in the temp directory.
    void TearDown() override { fs::remove_all(dir_); }

    // Reads the whole source into memory and closes it before reopening with truncation, because
    // the truncating open would otherwise discard what is still to be read. The edited text then
    // replaces the file.
    void edit(const std::string& source, const std::function<std::string(std::string)>& change) {
        const fs::path p = dir_ / (source + ".glsl");
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        in.close();
        std::ofstream(p, std::ios::trunc) << change(ss.str());
    }
    // from is a regular expression, and every match is replaced. That is why callers escape the
    // parentheses and braces of the function headers.
    static std::function<std::string(std::string)> replaceText(const std::string& from, const std::string& to) {
        return [from, to](std::string s) { return std::regex_replace(s, std::regex(from), to); };
    }

    fs::path dir_;
};

// Each case breaks one kernel source in a fresh copy and checks the exact error text that
// buildPipelines reports.
TEST_F(BrokenKernels, EachFailureHasItsMessage) {
    struct Case {
        const char* source;
        std::function<std::string(std::string)> change;
        std::string expected;  // the whole message, or its start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"colour", [](std::string s) { return s + "\nthis is not glsl\n"; }, "virel: 'colour' failed to compile:\n..."},
        {"xfade", [](std::string s) { return s + "\nint broken = ;\n"; }, "virel: 'xfade' failed to compile:\n..."},
        {"passthrough", replaceText("passthrough_frag", "other_frag"),
         "virel: missing entry point (fullscreen_vert / passthrough_frag)\n"},
        {"fullscreen", replaceText("fullscreen_vert", "other_vert"),
         "virel: missing entry point (fullscreen_vert / passthrough_frag)\n"},
        {"gradient", replaceText("gradient_frag", "gradient_main"),
         "virel: kernel 'gradient_frag' missing from every library\n"},
        {"ingest", replaceText("ingest_frag", "ingest_main"), "virel: kernel 'ingest_frag' missing from every library\n"},
        {"xfade", replaceText("xfade_frag", "xfade_main"), "virel: stage 'xfade_frag' missing from every library\n"},
        // Compiles alone, fails to link: a function declared but defined nowhere.
        {"lut", replaceText("void lut_frag\\(\\) \\{", "vec4 nowhere();\nvoid lut_frag() {\nfragColor = nowhere();"),
         "virel: pipeline 'lut_frag' (RGBA8) failed: ..."},
        {"xfade", replaceText("void xfade_frag\\(\\) \\{", "vec4 nowhere();\nvoid xfade_frag() {\nfragColor = nowhere();"),
         "virel: stage pipeline 'xfade_frag' failed: ..."},
        {"ingest", replaceText("void ingest_frag\\(\\) \\{", "vec4 nowhere();\nvoid ingest_frag() {\nfragColor = nowhere();"),
         "virel: ingest pipeline failed: ..."},
    };
    Gpu& g = gpu();
    const PipelineId colourBefore = g.effectPipeline(EffectId::Colour, TexFormat::RGBA8);
    for (const Case& c : cases) {
        // Restores an unbroken copy first, so each case fails for its own edit only and not for
        // one left by an earlier case.
        SetUp();
        edit(c.source, c.change);
        std::string error;
        EXPECT_FALSE(g.buildPipelines(dir_.string(), error)) << c.source;
        // An expected text ending in "..." is treated as a prefix. For "virel: 'colour' failed to
        // compile:\n...", the error must begin with everything before the dots.
        const bool prefix = c.expected.size() > 3 && c.expected.compare(c.expected.size() - 3, 3, "...") == 0;
        if (prefix) {
            const std::string start = c.expected.substr(0, c.expected.size() - 3);
            EXPECT_EQ(error.substr(0, start.size()), start) << error;
            // The error must hold at least two characters beyond the prefix, so some compiler text
            // followed it, and it must end in a newline.
            EXPECT_GT(error.size(), start.size() + 1) << "no compiler text: " << error;
            EXPECT_EQ(error.back(), '\n');
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }
    // A failed build leaves the pipelines that were there before.
    EXPECT_TRUE(g.pipelinesBuilt());
    EXPECT_EQ(g.effectPipeline(EffectId::Colour, TexFormat::RGBA8), colourBefore);
}

TEST_F(BrokenKernels, MissingSourceNamesIt) {
    // A deleted source surfaces as a compile failure that names it. rfind(..., 0) == 0 is a
    // starts-with check.
    fs::remove(dir_ / "threshold.glsl");
    std::string error;
    EXPECT_FALSE(gpu().buildPipelines(dir_.string(), error));
    EXPECT_EQ(error.rfind("virel: 'threshold' failed to compile:\n", 0), 0u) << error;
}

// An untouched copy builds, so the failures above come from the edits and not from building out of
// a temporary directory.
TEST_F(BrokenKernels, IntactCopyBuilds) {
    std::string error;
    EXPECT_TRUE(gpu().buildPipelines(dir_.string(), error)) << error;
}

// ---- command buffers ----

TEST(CommandBuffers, HandlersRunOnceInCommitOrderAfterCompletion) {
    // Polling first settles buffers committed by earlier tests, so only this test's handlers are
    // pending below.
    Gpu& g = gpu();
    g.pollCompleted();
    std::vector<int> ran;
    const uint32_t t = g.textures().make(4, 4, TexFormat::RGBA8);
    FullscreenPass p;
    p.pipeline = g.blitPipeline();
    p.target = t;

    auto first = g.commandBuffer();
    // commandBuffer keeps returning the same open buffer until it is committed.
    EXPECT_EQ(g.commandBuffer(), first);  // one open buffer at a time
    ASSERT_TRUE(g.draw(p));
    // Handlers can be added before commit, and the call returns true. After commit it returns
    // false and the handler is dropped, so 99 never appears.
    EXPECT_TRUE(first->addCompletedHandler([&](const CommandBuffer& b) {
        EXPECT_TRUE(b.completed());
        ran.push_back(1);
    }));
    first->commit();
    EXPECT_FALSE(first->addCompletedHandler([&](const CommandBuffer&) { ran.push_back(99); }));

    auto second = g.commandBuffer();
    EXPECT_NE(second, first);
    ASSERT_TRUE(g.draw(p));
    // Handlers on one buffer run in the order they were added: 2, then 3.
    second->addCompletedHandler([&](const CommandBuffer&) { ran.push_back(2); });
    second->addCompletedHandler([&](const CommandBuffer&) { ran.push_back(3); });
    EXPECT_TRUE(ran.empty());  // nothing runs before the frame thread polls or waits

    // Waiting commits the still-open second buffer and runs every completed handler in commit
    // order, so the first buffer's handler comes before this buffer's handlers.
    second->waitUntilCompleted();  // commits, and runs the earlier buffer's handlers first
    EXPECT_TRUE(second->committed());
    EXPECT_TRUE(first->completed());
    EXPECT_TRUE(second->completed());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    // Neither a later poll nor a second wait runs any handler again; each runs exactly once.
    g.pollCompleted();
    second->waitUntilCompleted();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(CommandBuffers, PollRunsHandlersOnceTheFenceSignals) {
    Gpu& g = gpu();
    int ran = 0;
    auto b = g.commandBuffer();
    b->addCompletedHandler([&](const CommandBuffer&) { ++ran; });
    b->commit();
    // The fence signals by itself; polling is what runs the handler, here on this thread.
    while (!b->completed()) g.pollCompleted();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace virel
