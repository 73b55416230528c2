#include <gtest/gtest.h>

#include "dataengine/core/version.h"

TEST(CoreVersion, IsAnnouncedText) { EXPECT_STREQ(kCoreVersion, L"2.11.5"); }
