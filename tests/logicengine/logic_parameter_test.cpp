#include "logicengine/plugin/logic_parameter.h"

#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "tests/logicengine/fake_logic_data_access.h"

namespace qorlogic {
namespace {

using testing::FakeLogicDataAccess;

class LogicParameterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    access.values = {{L"A", L"1.5"}, {L"B", L"3"}, {L"permitOn", L"1"}, {L"permitOff", L"0"}};
  }
  void TearDown() override { platform::console::SetEnabled(true); }
  FakeLogicDataAccess access;
};

TEST_F(LogicParameterTest, PointInputReadsTheCacheAndLeavesUnknownPointsAlone) {
  CLogicParameterPoint bound(L"in", kParameterInput, L"point", &access, L"A", L"");
  std::wstring value;
  EXPECT_TRUE(bound.ExchangeValue(value));
  EXPECT_EQ(value, L"1.5");

  CLogicParameterPoint missing(L"in", kParameterInput, L"point", &access, L"nowhere", L"");
  CLogicParameterPoint unnamed(L"in", kParameterInput, L"point", &access, L"", L"");
  value.clear();
  EXPECT_TRUE(missing.ExchangeValue(value));
  EXPECT_TRUE(unnamed.ExchangeValue(value));
  EXPECT_EQ(value, L"");
  EXPECT_EQ(bound.GetKeyText(), L"point:A");
}

TEST_F(LogicParameterTest, PointOutputWritesOnlyWhenPermittedAndChanged) {
  struct Case {
    const wchar_t* point;
    const wchar_t* permit;
    const wchar_t* value;
    bool result;
    bool written;
  } cases[] = {
      {L"B", L"", L"4", true, true},
      {L"B", L"1", L"4", true, true},
      {L"B", L"0", L"4", true, false},
      {L"B", L"permitOn", L"4", true, true},
      {L"B", L"permitOff", L"4", true, false},
      {L"B", L"noPermitPoint", L"4", false, false},
      {L"B", L"", L"3", true, false},      // equal text: nothing sent
      {L"B", L"", L"3.0", true, true},     // texts compare exactly
      {L"nowhere", L"", L"4", true, false},
      {L"", L"", L"4", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.point) + L"|" + c.permit + L"|" + c.value);
    access.writes.clear();
    CLogicParameterPoint out(L"out", kParameterOutput, L"point", &access, c.point, c.permit);
    std::wstring value = c.value;
    EXPECT_EQ(out.ExchangeValue(value), c.result);
    ASSERT_EQ(access.writes.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(access.writes[0], std::make_pair(std::wstring(c.point), std::wstring(c.value)));
    }
  }
}

TEST_F(LogicParameterTest, RefusedWriteFailsTheExchange) {
  access.refuseWrites = true;
  CLogicParameterPoint out(L"out", kParameterOutput, L"point", &access, L"B", L"");
  std::wstring value = L"9";
  EXPECT_FALSE(out.ExchangeValue(value));
  EXPECT_EQ(out.GetLastValue(), L"");
}

TEST_F(LogicParameterTest, ConstAndLinkBindings) {
  CLogicParameterConst in(L"k", kParameterInput, L"const", &access, L"42");
  std::wstring value;
  EXPECT_TRUE(in.ExchangeValue(value));
  EXPECT_EQ(value, L"42");
  value.clear();
  EXPECT_TRUE(in.ExchangeValue(value));
  EXPECT_EQ(value, L"42");

  CLogicParameterConst out(L"k", kParameterOutput, L"const", &access, L"");
  EXPECT_EQ(out.GetKeyText(), L"const:");
  value = L"7";
  EXPECT_TRUE(out.ExchangeValue(value));
  EXPECT_EQ(out.GetKeyText(), L"const:7");

  CLogicParameterLink link(L"l", kParameterInput, L"logiclink", &access, nullptr, L"out");
  value.clear();
  EXPECT_TRUE(link.ExchangeValue(value));
  EXPECT_EQ(value, L"");
  EXPECT_EQ(link.GetKeyText(), L"");
  EXPECT_TRUE(access.writes.empty());
}

}  // namespace
}  // namespace qorlogic
