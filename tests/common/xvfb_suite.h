#pragma once
#include <gtest/gtest.h>

#include "common/xvfb.h"

namespace virel::test {

// A test suite whose tests all need the display: one Xvfb for the suite, every test skipped
// when Xvfb cannot start.
class XvfbSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new Xvfb();
        if (!xvfb_->start()) {
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not available";
    }
    static inline Xvfb* xvfb_ = nullptr;
};

}  // namespace virel::test
