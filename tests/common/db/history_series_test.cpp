// The series of a history read built from its rows: filled steps, the window and its tolerance.
#include "common/db/history_series.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Zaftdatalink::BuildHistorySeries;
using Zaftdatalink::CHistorySample;

constexpr int64_t kStep = 5000;
// Times this close to the start or the end of a read count as equal to it.
constexpr int64_t kTolerance = 499;

TEST(HistorySeries, StepsRepeatTheValueInForceWithinTheWindow) {
  const struct {
    const char* what;
    std::vector<CHistorySample> samples;
    int64_t start, end;
    std::wstring series;
  } cases[] = {
      {"one row fills the steps up to the end", {{0, L"a"}}, 0, 12000, L"a,a,a,"},
      {"a later row takes over at its own time", {{0, L"a"}, {7000, L"b"}}, 0, 20000, L"a,a,b,b,b,"},
      {"a row before the window gives the value at its start", {{-12000, L"a"}, {4000, L"b"}}, 0, 10000,
       L"a,b,b,"},
      {"rows outside the window and its tolerance are left out", {{-600, L"a"}, {10600, L"b"}}, 0, 10000,
       L"a,a,"},
      {"rows within the tolerance count as inside", {{-400, L"a"}, {10400, L"b"}}, 0, 10000, L"a,a,a,b,"},
      {"two rows of one time are both written, the later one fills", {{0, L"a"}, {0, L"b"}}, 0, 10000,
       L"a,b,b,b,"},
      {"a row after the end writes nothing", {{20000, L"a"}}, 0, 10000, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildHistorySeries(c.samples, kStep, c.start - kTolerance, c.end + kTolerance, c.end), c.series);
  }
}

TEST(HistorySeries, DivisionRoundsTowardTheInfinities) {
  const struct {
    int64_t a, b, floor, ceil;
  } cases[] = {
      {7, 5, 1, 2}, {10, 5, 2, 2}, {0, 5, 0, 0}, {-1, 5, -1, 0}, {-5, 5, -1, -1}, {-7, 5, -2, -1}, {7, -5, -2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(Zaftdatalink::FloorDiv(c.a, c.b), c.floor);
    EXPECT_EQ(Zaftdatalink::CeilDiv(c.a, c.b), c.ceil);
  }
}

}  // namespace
