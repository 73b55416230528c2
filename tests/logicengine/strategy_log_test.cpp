// Strategy log files of the log object, on an injected clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "logicengine/dataaccess/log_db_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::time::MakeSystemTime;
using qorlogic::Zaftdatalink::CLogDBAccess;

class StrategyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("logic_strategy_log");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    platform::time::SetClock(&m_clock);
    m_log = std::make_unique<CLogDBAccess>();
  }
  void TearDown() override {
    m_log.reset();
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
  }
  std::string Read(const std::string& day, const std::string& name) {
    std::string bytes;
    platform::files::ReadWholeFile((m_folder / "log" / ("logic-" + day) / (name + ".txt")).string(), bytes);
    return bytes;
  }
  int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

  platform::time::FakeClock m_clock{MakeSystemTime(2025, 6, 1, 10, 15, 0)};
  fs::path m_folder;
  std::unique_ptr<CLogDBAccess> m_log;
};

TEST_F(StrategyLogTest, StrategyNameComesFromTheFirstBrackets) {
  const struct {
    const wchar_t* text;
    bool kept;
    const wchar_t* name;
  } cases[] = {
      {L"[PumpLogic] started", true, L"PumpLogic"},
      {L"x [A] y [B]", true, L"A"},
      {L"[A", false, L""},
      {L"A]", false, L""},
      {L"[] empty", false, L""},
      {L"] before [B]", false, L""},
      {L"no brackets", false, L""},
      {L"data engine exit!", false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.text));
    std::wstring name;
    EXPECT_EQ(CLogDBAccess::FindStrategyName(c.text, name), c.kept);
    if (c.kept) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_EQ(m_log->AddLogText(c.text), c.kept);
  }
}

TEST_F(StrategyLogTest, AFullBatchWritesEveryPendingTextInArrivalOrderPerStrategy) {
  for (int i = 1; i <= 99; ++i) {
    ASSERT_TRUE(m_log->AddLogText(platform::text::FormatW(L"[%ls] line %d", i % 2 ? L"PumpLogic" : L"泵", i)));
  }
  EXPECT_EQ(m_log->PendingCount(), 99u);
  EXPECT_FALSE(fs::exists(m_folder / "log" / "logic-2025-06-01"));

  ASSERT_TRUE(m_log->AddLogText(L"[PumpLogic] line 100"));
  EXPECT_EQ(m_log->PendingCount(), 0u);
  const std::string pump = Read("2025-06-01", "PumpLogic");
  EXPECT_EQ(Lines(pump), 51);
  EXPECT_EQ(pump.substr(0, 37), "2025-06-01 10:15:00 [PumpLogic] line ");
  EXPECT_LT(pump.find("line 1\r\n"), pump.find("line 3\r\n"));
  const std::string chinese = Read("2025-06-01", platform::text::WideToUtf8(L"泵"));
  EXPECT_EQ(Lines(chinese), 49);
  EXPECT_NE(chinese.find(platform::text::WideToCp936(L"[泵] line 2\r\n")), std::string::npos) << "code page 936";
}

TEST_F(StrategyLogTest, ANewMinuteWritesThePendingBatchWithTheNewText) {
  ASSERT_TRUE(m_log->AddLogText(L"[A] one"));
  m_clock.AdvanceMs(30'000);
  ASSERT_TRUE(m_log->AddLogText(L"[A] two"));
  EXPECT_EQ(m_log->PendingCount(), 2u);
  m_clock.AdvanceMs(30'000);  // 10:16:00
  ASSERT_TRUE(m_log->AddLogText(L"[A] three"));
  EXPECT_EQ(m_log->PendingCount(), 0u);
  EXPECT_EQ(Read("2025-06-01", "A"),
            "2025-06-01 10:15:00 [A] one\r\n2025-06-01 10:15:30 [A] two\r\n2025-06-01 10:16:00 [A] three\r\n");
}

TEST_F(StrategyLogTest, ABatchSpanningMidnightGoesToTheFirstTextsDay) {
  m_clock.Set(MakeSystemTime(2025, 6, 1, 23, 59, 50));
  m_log = std::make_unique<CLogDBAccess>();
  ASSERT_TRUE(m_log->AddLogText(L"[A] late"));
  m_clock.Set(MakeSystemTime(2025, 6, 2, 0, 0, 5));
  ASSERT_TRUE(m_log->AddLogText(L"[A] early"));
  EXPECT_EQ(Read("2025-06-01", "A"), "2025-06-01 23:59:50 [A] late\r\n2025-06-02 00:00:05 [A] early\r\n");
  EXPECT_FALSE(fs::exists(m_folder / "log" / "logic-2025-06-02"));
}

TEST_F(StrategyLogTest, BatchSizesOutOfRangeCountAs3000AndZeroWritesAtOnce) {
  const struct {
    int set;
    int used;
  } cases[] = {{5000, 3000}, {-1, 3000}, {3000, 3000}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    m_log->SetBatchSize(c.set);
    ASSERT_TRUE(m_log->AddLogText(L"[B] x"));
    EXPECT_EQ(m_log->GetBatchSize(), c.used);
  }
  // Size 0 wrote the three waiting texts with its own.
  EXPECT_EQ(m_log->PendingCount(), 0u);
  EXPECT_EQ(Lines(Read("2025-06-01", "B")), 4);
}

TEST_F(StrategyLogTest, ATraversalNameStaysInTheDaysFolder) {
  m_log->SetBatchSize(0);
  ASSERT_TRUE(m_log->AddLogText(L"[../../../outside] x"));
  EXPECT_EQ(Lines(Read("2025-06-01", ".._.._.._outside")), 1);
  EXPECT_FALSE(fs::exists(m_folder / "outside.txt"));
  EXPECT_FALSE(fs::exists(m_folder.parent_path() / "outside.txt"));
}

TEST_F(StrategyLogTest, DestroyingTheLogObjectWritesPendingTexts) {
  ASSERT_TRUE(m_log->AddLogText(L"[A] kept"));
  ASSERT_TRUE(m_log->AddLogText(L"[C] kept too"));
  m_log.reset();
  EXPECT_EQ(Read("2025-06-01", "A"), "2025-06-01 10:15:00 [A] kept\r\n");
  EXPECT_EQ(Read("2025-06-01", "C"), "2025-06-01 10:15:00 [C] kept too\r\n");
}

TEST_F(StrategyLogTest, AnUnwritableFileIsReportedAndTheOthersAreStillWritten) {
  fs::create_directories(m_folder / "log" / "logic-2025-06-01" / "Locked.txt");  // a folder where the file goes
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m_log->InsertLogToDiskFile({L"Locked", L"Open"}, {L"[Locked] a", L"[Open] b"},
                                         {m_clock.LocalNow(), m_clock.LocalNow()}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR in InsertLogToDiskFile("), std::string::npos);
  EXPECT_NE(out.find("Locked.txt): CFileException"), std::string::npos);
  EXPECT_EQ(Read("2025-06-01", "Open"), "2025-06-01 10:15:00 [Open] b\r\n");
  EXPECT_TRUE(m_log->InsertLogToDiskFile({}, {}, {}));
}

}  // namespace
