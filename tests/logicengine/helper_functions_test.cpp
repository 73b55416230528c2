// The logic engine's small helpers and its operation record files.
#include "logicengine/dataaccess/helper_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logicengine/dataaccess/access_object.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

using namespace qorlogic;
namespace fs = std::filesystem;

TEST(LogicHelperTest, IsNumberTextAcceptsPlainDecimalsOnly) {
  const struct {
    const wchar_t* text;
    bool number;
  } cases[] = {
      {L"12", true},   {L"-3.5", true}, {L"0.25", true}, {L"-0", true},  {L"", false},
      {L"-", false},   {L"-.", false},  {L"5.", false},  {L".5", false}, {L"1.2.3", false},
      {L"1e5", false}, {L"+1", false},  {L"-.5", false}, {L"1 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.text));
    EXPECT_EQ(IsNumberText(c.text), c.number);
  }
}

TEST(LogicHelperTest, SplitToIntegersSkipsEmptyPiecesAndReadsLeadingDigits) {
  std::vector<int> out = {7, 7};
  SplitToIntegers("1::2:a", out);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 0}));
  SplitToIntegers("08:30", out);
  EXPECT_EQ(out, (std::vector<int>{8, 30}));
  SplitToIntegers("", out);
  EXPECT_TRUE(out.empty());
  SplitToIntegers(":12x:", out);
  EXPECT_EQ(out, (std::vector<int>{12}));
}

TEST(LogicHelperTest, MatchesAnyPrefixSearchesAnywhereInTheName) {
  EXPECT_TRUE(MatchesAnyPrefix(L"PlantPumpLogic", {L"Chiller", L"Pump"}));
  EXPECT_FALSE(MatchesAnyPrefix(L"PlantPumpLogic", {L"pump"}));
  EXPECT_FALSE(MatchesAnyPrefix(L"PlantPumpLogic", {}));
  EXPECT_TRUE(MatchesAnyPrefix(L"x", {L"zzz", L""}));
}

TEST(LogicHelperTest, ExeFileNameIsTheProgramsBaseNameWithExe) {
  const std::wstring expected = platform::text::Utf8ToWide(platform::files::ProgramFileName()) + L".exe";
  EXPECT_EQ(GetExeFileName(), expected);
  EXPECT_EQ(GetExeFileName().find(L'/'), std::wstring::npos);
}

TEST(LogicHelperTest, SafeFileNameKeepsANameInsideItsFolder) {
  EXPECT_EQ(SafeFileName(L"../../etc/passwd"), L".._.._etc_passwd");
  EXPECT_EQ(SafeFileName(std::wstring(L"a\\b\0c", 5)), L"a_b_c");
  EXPECT_EQ(SafeFileName(L"泵控制"), L"泵控制");
}

TEST(LogicHelperTest, RenameFileMovesAFileAndFailsForAMissingOne) {
  const fs::path dir = testenv::ScratchDir("logic_rename");
  { std::ofstream(dir / "a.txt") << "x"; }
  EXPECT_TRUE(RenameFile((dir / "a.txt").wstring(), (dir / "b.txt").wstring()));
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
  EXPECT_FALSE(RenameFile((dir / "a.txt").wstring(), (dir / "c.txt").wstring()));
}

TEST(LogicHelperTest, DateColumnsThatDoNotParseGiveTheZeroTime) {
  using qorlogic::Zaftdatalink::CAccessObject;
  EXPECT_EQ(CAccessObject::ParseTimeColumn("2025-01-02 03:04:05"), platform::time::MakeSystemTime(2025, 1, 2, 3, 4, 5));
  for (const char* text : {"", "garbage", "0000-00-00 00:00:00", "2025-02-30 00:00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CAccessObject::ParseTimeColumn(text), SystemTime{});
  }
  EXPECT_EQ(CAccessObject::TimeText(platform::time::MakeSystemTime(987, 6, 5, 4, 3, 2)), "0987-06-05 04:03:02");
}

class OperationRecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("logic_oprecord");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    platform::time::SetClock(&m_clock);
  }
  void TearDown() override {
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
  }
  std::string Read(const fs::path& path) {
    std::string bytes;
    platform::files::ReadWholeFile(path.string(), bytes);
    return bytes;
  }

  platform::time::FakeClock m_clock{platform::time::MakeSystemTime(2025, 3, 9, 23, 59, 58)};
  fs::path m_folder;
};

TEST_F(OperationRecordFileTest, LinesOfOneNameShareTheDaysFileAndMidnightOpensTheNextFolder) {
  ASSERT_TRUE(WriteOperationRecordFile(L"[Thread:t1][logic:Pump]", L"2025-03-09 23:59:58", L"Pump_Set", L"开泵 1"));
  ASSERT_TRUE(WriteOperationRecordFile(L"[Thread:t1][logic:Pump]", L"2025-03-09 23:59:59", L"Pump_Set", L"v 2"));
  m_clock.AdvanceMs(5000);
  ASSERT_TRUE(WriteOperationRecordFile(L"tag", L"2025-03-10 00:00:03", L"Pump_Set", L"v 3"));

  const std::string first = Read(m_folder / "log/oprecord-2025-03-09/Pump_Set.txt");
  EXPECT_EQ(first, "2025-03-09 23:59:58\t[Thread:t1][logic:Pump]\t" + platform::text::WideToCp936(L"开泵 1") +
                       "\r\n2025-03-09 23:59:59\t[Thread:t1][logic:Pump]\tv 2\r\n");
  EXPECT_EQ(Read(m_folder / "log/oprecord-2025-03-10/Pump_Set.txt"), "2025-03-10 00:00:03\ttag\tv 3\r\n");
}

TEST_F(OperationRecordFileTest, ANameWithSeparatorsStaysInTheDaysFolderAndAnUnwritableFolderFails) {
  ASSERT_TRUE(WriteOperationRecordFile(L"t", L"now", L"../../escape", L"c"));
  EXPECT_TRUE(fs::exists(m_folder / "log/oprecord-2025-03-09/.._.._escape.txt"));
  EXPECT_FALSE(fs::exists(m_folder / "escape.txt"));

  // A file where the log folder should be.
  platform::files::SetProgramFolderForTesting((m_folder / "log/oprecord-2025-03-09/.._.._escape.txt").string());
  EXPECT_FALSE(WriteOperationRecordFile(L"t", L"now", L"x", L"c"));
}

}  // namespace
