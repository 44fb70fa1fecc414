#include <gtest/gtest.h>

TEST(Zpl, Placeholder) { SUCCEED(); }
