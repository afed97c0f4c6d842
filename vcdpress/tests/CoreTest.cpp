#include <gtest/gtest.h>
TEST(VcdpressCore, Placeholder) {}
