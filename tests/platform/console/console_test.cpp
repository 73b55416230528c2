// Console levels: the level a line declares by its first word, and the one threshold that decides
// which lines are printed.
#include "platform/console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::console::Level;

std::vector<std::string>& Printed() {
  static std::vector<std::string> lines;
  return lines;
}
void Collect(std::string_view text) { Printed().emplace_back(text); }

class ConsoleLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Printed().clear();
    platform::console::SetEnabled(false);  // the lines reach the sink only
    platform::console::SetSinkForTesting(&Collect);
  }
  void TearDown() override {
    platform::console::SetSinkForTesting(nullptr);
    platform::console::SetEnabled(true);
    platform::console::SetLevel(Level::kInfo);
  }
};

TEST_F(ConsoleLevelTest, ALineDeclaresItsLevelByItsFirstWord) {
  const struct {
    const char* text;
    Level level;
  } cases[] = {
      {"ERROR: InitEngine Failed!\r\n", Level::kError},
      {"ERROR in ThreadFunc_ConsumingRabbitMQ_vpoint Library error\r\n", Level::kError},
      {"Error: Connect database failed\n", Level::kError},
      {"\r\n[ERROR] bracketed\r\n", Level::kError},
      {"WARNING: disk nearly full\r\n", Level::kWarning},
      {"Warn: slow\r\n", Level::kWarning},
      {"INFO : Starting Engine...\r\n", Level::kInfo},
      {"INFO: GetBacnetValueSets Count Recent: 1, 1, 1\r\n", Level::kInfo},
      {"Debug: UpdateRedis #2\r\n", Level::kDebug},
      {"DEBUG: amqp_basic_publish sending rtdata_pv package...\r\n", Level::kDebug},
      {"DEBUG:Run ThreadFuncHistoryData.\n", Level::kDebug},
      {"Time: InsertRealTimeDatas_Input_v2 num:3  cost:0.00s \r\n", Level::kDebug},
      {"TIME is not a level word\r\n", Level::kInfo},
      {"[SYSTEM]Insert m1 ...\r\n", Level::kInfo},
      {"Errorless wording still starts with error\r\n", Level::kError},
      {"", Level::kInfo},
      {"ctrl-c event\n", Level::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::console::LevelOfText(std::string_view(c.text)), c.level) << c.text;
    const std::string narrow(c.text);
    const std::wstring wide(narrow.begin(), narrow.end());
    EXPECT_EQ(platform::console::LevelOfText(std::wstring_view(wide)), c.level) << c.text;
  }
}

TEST_F(ConsoleLevelTest, TheThresholdDropsLaterLevelsAndKeepsTheTextOfTheRest) {
  auto printAll = [] {
    platform::console::Write(L"ERROR: e\r\n");
    platform::console::Write(L"WARNING: w\r\n");
    platform::console::Write(L"INFO : i ！\r\n");
    platform::console::Write(L"Debug: UpdateRedis #2\r\n");
    platform::console::WriteNarrow("DEBUG: amqp\r\n");
    // An explicit level wins over the text's own word.
    platform::console::Write(Level::kDebug, L"INFO: GetBacnetValueSets Count Recent: 0\r\n");
    platform::console::WriteNarrow(Level::kError, "chosen\r\n");
  };
  const struct {
    Level threshold;
    std::vector<std::string> printed;
  } cases[] = {
      {Level::kError, {"ERROR: e\r\n", "chosen\r\n"}},
      {Level::kWarning, {"ERROR: e\r\n", "WARNING: w\r\n", "chosen\r\n"}},
      {Level::kInfo, {"ERROR: e\r\n", "WARNING: w\r\n", "INFO : i \xEF\xBC\x81\r\n", "chosen\r\n"}},
      {Level::kDebug,
       {"ERROR: e\r\n", "WARNING: w\r\n", "INFO : i \xEF\xBC\x81\r\n", "Debug: UpdateRedis #2\r\n", "DEBUG: amqp\r\n",
        "INFO: GetBacnetValueSets Count Recent: 0\r\n", "chosen\r\n"}},
  };
  for (const auto& c : cases) {
    Printed().clear();
    platform::console::SetLevel(c.threshold);
    EXPECT_EQ(platform::console::GetLevel(), c.threshold);
    printAll();
    EXPECT_EQ(Printed(), c.printed) << static_cast<int>(c.threshold);
  }
}

TEST_F(ConsoleLevelTest, LevelNamesAreReadWithoutRegardToCase) {
  const struct {
    const wchar_t* text;
    bool known;
    Level level;
  } cases[] = {
      {L"error", true, Level::kError},   {L" Warning ", true, Level::kWarning}, {L"warn", true, Level::kWarning},
      {L"INFO", true, Level::kInfo},     {L"debug", true, Level::kDebug},       {L"", false, Level::kDebug},
      {L"verbose", false, Level::kDebug}, {L"debugs", false, Level::kDebug},    {L"2", false, Level::kDebug},
  };
  for (const auto& c : cases) {
    Level level = Level::kDebug;
    EXPECT_EQ(platform::console::ParseLevel(c.text, &level), c.known);
    EXPECT_EQ(level, c.level);
  }
}

}  // namespace
