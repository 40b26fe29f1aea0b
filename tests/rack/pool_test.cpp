// TexturePool: the rules of use that stop the process, and the lending and keying rules.
#include <gtest/gtest.h>

#include <functional>

#include "rack/frame.h"
#include "rack_fixtures.h"

namespace virel {
namespace {

using test::FakeBackend;

struct PoolDeath {
    const char* name;
    bool installAllocator;
    std::function<void(TexturePool&)> misuse;
    const char* message;
};

class PoolDeathTest : public ::testing::TestWithParam<PoolDeath> {};

TEST_P(PoolDeathTest, StopsWithTheBrokenRule) {
    // The threadsafe death-test style runs the statement in a freshly started copy of the test
    // binary instead of forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case carries the name used as its test suffix, a flag that decides whether the pool
    // gets an allocator and a 16x9 size with two scratch targets, the misuse to run, and the
    // assertion text the child must print.
    const PoolDeath& c = GetParam();
    // The backend and pool are built inside the death statement, so each child process starts from
    // an empty pool and no state leaks between cases.
    EXPECT_DEATH(
        {
            FakeBackend backend;
            TexturePool pool;
            if (c.installAllocator) {
                backend.install(pool);
                // Only two scratch targets are made, which is what lets the Exhausted case run dry
                // on its third acquire.
                pool.resize(16, 9, 2, TexFormat::RGBA8);
            }
            c.misuse(pool);
        },
        test::literalRegex(c.message));
}

// The last argument turns each case's name field into the test name, for example
// Rules/PoolDeathTest.StopsWithTheBrokenRule/Exhausted.
INSTANTIATE_TEST_SUITE_P(
    Rules, PoolDeathTest,
    ::testing::Values(
        PoolDeath{"Exhausted", true,
                  [](TexturePool& p) {
                      p.acquire();
                      p.acquire();
                      // Two targets are already lent, so this third acquire finds the free list
                      // empty.
                      p.acquire();
                  },
                  "!freeList_.empty() && \"scratch pool exhausted — raise scratchCount or find the missing "
                  "release()\""},
        PoolDeath{"DoubleRelease", true,
                  [](TexturePool& p) {
                      Frame a = p.acquire();
                      p.acquire();
                      p.release(a);
                      // After the first release, a is back in the free list, so releasing it again
                      // trips the double-release check.
                      p.release(a);
                  },
                  "!inFreeList((int)i) && \"double release\""},
        PoolDeath{"NeverOwned", true, [](TexturePool& p) { p.release(Frame{999, TexFormat::RGBA8, 16, 9}); },
                  "false && \"released a frame this pool never owned\""},
        PoolDeath{"PersistentAsScratch", true,
                  [](TexturePool& p) { p.release(p.acquirePersistent(7, TexFormat::RGBA16F)); },
                  "!isPersistent(f.handle) && \"released a persistent target into the scratch pool — feedback "
                  "history would be overwritten\""},
        PoolDeath{"FormatMismatch", true,
                  [](TexturePool& p) {
                      const Frame first = p.acquirePersistent(7, TexFormat::RGBA16F);
                      // If a repeated request with the same key and format returned a different
                      // handle, the lambda returns without dying, and the death expectation fails
                      // instead of passing on the wrong check.
                      if (p.acquirePersistent(7, TexFormat::RGBA16F).handle != first.handle) return;
                      // The same key asked for again with RGBA8 instead of RGBA16F must stop on
                      // the format check.
                      p.acquirePersistent(7, TexFormat::RGBA8);
                  },
                  "it->second.format == fmt && \"persistent target re-requested with a different format\""},
        PoolDeath{"ResizeMidFrame", true,
                  [](TexturePool& p) {
                      p.acquire();
                      // One scratch target is still out when resize is called.
                      p.resize(32, 18, 2, TexFormat::RGBA8);
                  },
                  "acquired_ == 0 && \"resize mid-frame: outstanding scratch targets would dangle\""},
        PoolDeath{"EndFrameLeak", true,
                  [](TexturePool& p) {
                      Frame a = p.acquire();
                      p.acquire();
                      p.release(a);
                      // Two targets were lent and one was returned, so acquired is still 1 when
                      // the frame ends.
                      p.endFrame();
                  },
                  "balanced && \"texture pool leak: acquired count did not return to zero at frame end\""},
        PoolDeath{"ResizeWithoutAllocator", false, [](TexturePool& p) { p.resize(16, 9, 2, TexFormat::RGBA8); },
                  "alloc_ && \"TexturePool::resize before setAllocator — no backend to allocate from\""},
        PoolDeath{"PersistentWithoutAllocator", false,
                  [](TexturePool& p) { p.acquirePersistent(1, TexFormat::RGBA8); },
                  "alloc_ && \"acquirePersistent before setAllocator\""}),
    [](const ::testing::TestParamInfo<PoolDeath>& param) { return std::string(param.param.name); });

class PoolTest : public ::testing::Test {
protected:
    // The allocator is installed before each test, but no size is set, so each test calls resize
    // itself or checks the unsized pool.
    void SetUp() override { backend.install(pool); }
    FakeBackend backend;
    TexturePool pool;
};

TEST_F(PoolTest, LendsTheTargetFreeLongestAndTracksThePeak) {
    // Three scratch targets here, so c below can be the third target that has never been lent.
    ASSERT_TRUE(pool.resize(16, 9, 3, TexFormat::RGBA8));
    const Frame a = pool.acquire();
    const Frame b = pool.acquire();
    EXPECT_EQ(a.width, 16);
    EXPECT_EQ(a.height, 9);
    pool.release(a);
    const Frame c = pool.acquire();
    EXPECT_NE(c.handle, a.handle);  // a went to the back of the queue
    EXPECT_NE(c.handle, b.handle);
    pool.release(b);
    // The free queue now holds a and then b, so the next acquire returns a.
    EXPECT_EQ(pool.acquire().handle, a.handle);
    // Lent counts run 1, 2, 1 after releasing a, 2 after acquiring c, 1 after releasing b, then 2,
    // so the peak never passes 2.
    EXPECT_EQ(pool.peak(), 2);
    EXPECT_EQ(pool.acquired(), 2);
}

TEST_F(PoolTest, ReleaseOfTheNullFrameIsIgnored) {
    ASSERT_TRUE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    pool.acquire();
    // A default Frame is the null frame: releasing it neither trips the never-owned check nor
    // lowers the lent count.
    pool.release(Frame{});
    EXPECT_EQ(pool.acquired(), 1);
}

TEST_F(PoolTest, PersistentBeforeResizeIsNullAndStoresNothing) {
    // The allocator is installed but the pool has no size yet, so persistent requests come back
    // invalid without calling the backend.
    EXPECT_FALSE(pool.acquirePersistent(4096, TexFormat::RGBA8).valid());
    EXPECT_EQ(pool.persistentCount(), 0);
    EXPECT_EQ(backend.allocations, 0);
    ASSERT_TRUE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    const Frame f = pool.acquirePersistent(4096, TexFormat::RGBA8);
    EXPECT_TRUE(f.valid());
    // A second request with the same key and format returns the stored target, not a new one.
    EXPECT_EQ(pool.acquirePersistent(4096, TexFormat::RGBA8).handle, f.handle);
}

TEST_F(PoolTest, ResizeKeepsPersistentKeysWithNewTargets) {
    ASSERT_TRUE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    const Frame oldA = pool.acquirePersistent(4096, TexFormat::RGBA8);
    const Frame oldH = pool.acquirePersistent(historyKey(1, 2, 0), TexFormat::RGBA16F);
    // Resizing frees both old persistent targets and allocates new ones under the same keys.
    ASSERT_TRUE(pool.resize(32, 18, 2, TexFormat::RGBA8));
    EXPECT_TRUE(backend.wasFreed(oldA.handle));
    EXPECT_TRUE(backend.wasFreed(oldH.handle));
    EXPECT_EQ(pool.persistentCount(), 2);
    const Frame newH = pool.findPersistent(historyKey(1, 2, 0));
    EXPECT_NE(newH.handle, oldH.handle);
    // Each key keeps the format it was first asked for, RGBA16F here, while taking the new 32x18
    // size.
    EXPECT_EQ(newH.format, TexFormat::RGBA16F);
    EXPECT_EQ(newH.width, 32);
    EXPECT_EQ(newH.height, 18);
    EXPECT_EQ(pool.acquirePersistent(4096, TexFormat::RGBA8).width, 32);
}

TEST_F(PoolTest, DropPersistentFreesKnownKeysOnly) {
    ASSERT_TRUE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    const Frame f = pool.acquirePersistent(5, TexFormat::RGBA8);
    // Key 6 was never stored, so dropping it frees nothing and leaves the count at 1.
    pool.dropPersistent(6);
    EXPECT_TRUE(backend.freed.empty());
    EXPECT_EQ(pool.persistentCount(), 1);
    pool.dropPersistent(5);
    EXPECT_EQ(backend.freed, std::vector<uint32_t>{f.handle});
    EXPECT_FALSE(pool.findPersistent(5).valid());
}

TEST_F(PoolTest, DestroyAllFreesEverythingAndForgetsLentTargets) {
    ASSERT_TRUE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    pool.acquirePersistent(5, TexFormat::RGBA8);
    pool.acquire();
    pool.destroyAll();
    EXPECT_EQ(pool.acquired(), 0);
    EXPECT_EQ(pool.peak(), 0);
    // The three frees are the two scratch targets and the one persistent target, including the
    // scratch target still lent out.
    EXPECT_EQ(backend.freed.size(), 3u);
    EXPECT_EQ(pool.persistentCount(), 0);
    // The pool forgets its targets but keeps its last size.
    EXPECT_EQ(pool.width(), 16);
    pool.endFrame();  // balanced again
}

TEST_F(PoolTest, AllocationFailuresAreReportedNotStored) {
    // With failAfter 1, the first of the two scratch allocations succeeds and the second gets
    // handle 0, so resize reports failure.
    backend.failAfter = 1;
    EXPECT_FALSE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    backend.failAfter = 2;
    // Resetting the counter lets both scratch allocations succeed; the persistent request is then
    // the third allocation and gets 0.
    backend.allocations = 0;
    ASSERT_TRUE(pool.resize(16, 9, 2, TexFormat::RGBA8));
    EXPECT_FALSE(pool.acquirePersistent(9, TexFormat::RGBA8).valid());
    // The failed persistent allocation is not kept under key 9.
    EXPECT_EQ(pool.persistentCount(), 0);
}

}  // namespace
}  // namespace virel
