// A test of the argument vector: the memory counts start from zero, and the
// vector is released at the end with no block left held.
#pragma once

#include <gtest/gtest.h>

#include "fake_memory.h"
#include "launcher/arguments.h"

class ArgumentVectorTest : public ::testing::Test {
protected:
    void SetUp() override { reset_memory_counts(); }
    void TearDown() override {
        argument_release();
        EXPECT_EQ(memory_counts.live, 0) << "blocks left after argument_release";
    }
};
