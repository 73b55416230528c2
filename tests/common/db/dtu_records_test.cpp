#include <gtest/gtest.h>

#include "common/db/dtu_records.h"
#include "platform/time/clock.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

TEST(DtuRecords, DefaultsAndCopies) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 10, 11, 12, 13));
  platform::time::SetClock(&clock);
  const DTUSendInfo info;
  platform::time::SetClock(nullptr);
  EXPECT_EQ(info.time, MakeSystemTime(2024, 3, 5, 10, 11, 12, 13));
  EXPECT_EQ(info.content, "");
  EXPECT_EQ(info.type, 0);
  EXPECT_EQ(info.extra1, 0);
  EXPECT_EQ(info.extra2, 0);
  EXPECT_EQ(info.extraText, "-1");

  DTUServerCmdInfo received;
  EXPECT_EQ(received.length, 0);
  for (uint8_t byte : received.data) ASSERT_EQ(byte, 0);
  for (size_t i = 0; i < received.data.size(); ++i) received.data[i] = static_cast<uint8_t>(i * 7 + 1);
  received.length = 10;
  DTUServerCmdInfo copy;
  copy = received;  // every byte, not only the valid ones
  EXPECT_EQ(copy.length, 10);
  EXPECT_EQ(copy.data, received.data);

  const SaveRecordItem item;
  EXPECT_EQ(item.id, "0");
  EXPECT_EQ(item.subtype, 0);
  EXPECT_EQ(item.trycount, 0);
  EXPECT_TRUE(item.time.empty() && item.filename.empty() && item.content.empty());
}

}  // namespace
