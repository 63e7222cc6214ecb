/*
 * Checks the allocation wrappers: sizes below one give null, a zeroed block reads as zero, and a
 * resized block keeps its old bytes. Each block obtained here is released through kfree_dbg.
 */
#include "base/adif/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Memory, SizeBelowOneAllocatesNothing) {
    EXPECT_EQ(kalloc_dbg(0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(kzalloc_dbg(0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(kzalloc_dbg(-5, __FILE__, __LINE__), nullptr);
    kfree_dbg(nullptr, __FILE__, __LINE__);
}

TEST(Memory, ZeroFilledAndResizableKeepingContents) {
    auto *p = static_cast<unsigned char *>(kzalloc_dbg(64, "tests/memory", __LINE__));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    memset(p, 0xAB, 64);
    p = static_cast<unsigned char *>(krealloc_dbg(p, 4096, "tests/memory", __LINE__));
    ASSERT_NE(p, nullptr);
    // Last byte of the old 64, so a copy cut short would show here.
    EXPECT_EQ(p[63], 0xAB);
    kfree_dbg(p, "tests/memory", __LINE__);
}

}  // namespace
