/*
 * Tests the CToolsFunction helpers for log files, configuration, folders, text conversion and
 * network adapters, together with the two registry string functions. Every test works in a scratch
 * folder that the fixture installs as the program folder, and files are read back as raw bytes to
 * check exactly what was written. The program folder, the clock and the log line counter are
 * shared by the whole process, so tests set them before use and TearDown clears the first two. Log
 * paths must be set on each object before it writes anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/tools/tools_function.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder of its own for every test, so that tests can run in parallel.
fs::path OwnScratchDir(const std::string& prefix) {
  return testenv::ScratchDir(prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Binary mode keeps line ends and code page bytes as they are on disk. A missing file gives an
// empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolsFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("tools_function");
    platform::files::SetProgramFolderForTesting(m_folder.string());
  }
  // Also runs after a failed ASSERT, so a fake clock or scratch folder does not carry over into
  // the next test.
  void TearDown() override {
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
  }
  fs::path m_folder;
};

TEST_F(ToolsFunctionTest, LogLinesAreNumberedAndStampedWithoutLeadingZeros) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 5, 8, 7, 9));
  platform::time::SetClock(&clock);
  // The counter lives as long as the process, so it needs a known start whatever tests ran before.
  CToolsFunction::SetLogLineCounterForTesting(0);

  CToolsFunction tools;
  // The number is taken before the path is checked, so a line that is not written leaves a gap in
  // the numbering.
  tools.WriteLogLine("before the path is set\r\n");  // uses up number 1, writes nothing
  EXPECT_EQ(CToolsFunction::GetLogLineCounter(), 1);
  tools.SetLogFilePath();
  EXPECT_EQ(tools.GetLogFilePath(), CToolsFunction::GetProgramFolder() + L"LogFile.dat");
  // Setting the path does not create the file.
  EXPECT_FALSE(fs::exists(m_folder / "LogFile.dat"));

  // The counter goes up before the number is printed, so the next line is number 12.
  CToolsFunction::SetLogLineCounterForTesting(11);
  tools.WriteLogLine("first\r\n");
  // Five hours and 61 seconds: 8:07:09 becomes 13:08:10. The expected text shows both without
  // leading zeros.
  clock.AdvanceMs(3'600'000 * 5 + 61'000);
  CToolsFunction other;  // the counter is shared by every object
  other.SetLogFilePath();
  // A second object appends to the same file, and the two code page bytes must pass through
  // unconverted.
  other.WriteLogLine("second \xD6\xD0\r\n");
  EXPECT_EQ(ReadAll(m_folder / "LogFile.dat"),
            "2024.3.5 8:7:9 (12): first\r\n"
            "2024.3.5 13:8:10 (13): second \xD6\xD0\r\n");
}

TEST_F(ToolsFunctionTest, TextFileGetsTheTextAndALineEndOnlyOnceItsPathIsSet) {
  CToolsFunction tools;
  // Text written before the path is set is dropped, not kept for later.
  tools.WriteLogText("lost");
  const fs::path file = m_folder / "notes.txt";
  // The path uses a backslash, yet the file must turn up inside m_folder, so the separator has to
  // be translated.
  tools.SetTextFilePath(platform::text::Utf8ToWide(m_folder.string()) + L"\\notes.txt");
  // This method adds the line end itself, while callers of WriteLogLine supply their own.
  tools.WriteLogText("one");
  tools.WriteLogText("two");
  EXPECT_EQ(ReadAll(file), "one\r\ntwo\r\n");

  // The folder "missing" does not exist and is not created. Capturing has to start before the
  // write, because the failure is reported on stderr and not returned.
  testing::internal::CaptureStderr();
  tools.SetTextFilePath(platform::text::Utf8ToWide((m_folder / "missing" / "x.txt").string()));
  tools.WriteLogText("nowhere");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Log file open failed."), std::string::npos);
}

TEST_F(ToolsFunctionTest, ConfigLocationUpTo1023Characters) {
  fs::create_directories(m_folder / "config");
  struct Case {
    const char* name;
    std::wstring value;
    bool returned;
  };
  // A value that is too long comes back empty, not cut to 1023 characters.
  const Case cases[] = {
      {"plain", L"Building 7, floor 2", true},
      {"1023 characters", std::wstring(1023, L'x'), true},
      {"1024 characters", std::wstring(1024, L'x'), false},
      // Characters are counted, not the two bytes each takes in the file.
      {"1023 Chinese characters", std::wstring(1023, L'\x4E2D'), true},
      {"1024 Chinese characters", std::wstring(1024, L'\x4E2D'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::ini::WritePrivateProfileString(L"client", L"location", c.value,
                                                         (m_folder / "config" / "config.dat").string()));
    // A new object for each case, so no value from the previous pass can be held over.
    CToolsFunction tools;
    EXPECT_EQ(tools.ReadConfigFile(), c.returned ? c.value : L"");
  }
  fs::remove(m_folder / "config" / "config.dat");
  CToolsFunction tools;
  EXPECT_EQ(tools.ReadConfigFile(), L"");
  std::wstring value = L"stale";
  // Failure returns -1 and clears the output, unlike ReadRegistryString, which leaves it alone.
  EXPECT_EQ(tools.ReadConfigKeys(L"/no/such/config.dat", value), -1);
  EXPECT_EQ(value, L"");
}

TEST_F(ToolsFunctionTest, FolderFilesConversionsAndAdapters) {
  // The folder ends in a slash, so file names can be appended directly, as the next checks do.
  EXPECT_EQ(CToolsFunction::GetProgramFolder(), platform::text::Utf8ToWide(m_folder.string()) + L"/");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is opened below.
  std::ofstream(m_folder / "present.dat") << "x";
  EXPECT_TRUE(CToolsFunction::CanOpenFile(CToolsFunction::GetProgramFolder() + L"present.dat"));
  EXPECT_FALSE(CToolsFunction::CanOpenFile(CToolsFunction::GetProgramFolder() + L"absent.dat"));

  EXPECT_EQ(CToolsFunction::WideToAnsi(L"\x4E2D\x6587 ok"), "\xD6\xD0\xCE\xC4 ok");
  const std::string ansi = "\xD6\xD0\xCE\xC4 ok";
  EXPECT_EQ(CToolsFunction::AnsiToWide(ansi.data(), ansi.size()), L"\x4E2D\x6587 ok");
  // The null pointer decides, even though the length claims three bytes.
  EXPECT_EQ(CToolsFunction::AnsiToWide(nullptr, 3), L"");

  CToolsFunction tools;
  const auto& adapters = tools.LoadAdapterList();
  // Looks for the flag, since neither the position nor the name of the loopback adapter is fixed.
  const auto loopback = std::find_if(adapters.begin(), adapters.end(), [](const auto& a) { return a.loopback; });
  // Must be fatal, because the lines below dereference the iterator.
  ASSERT_NE(loopback, adapters.end());
  EXPECT_NE(std::find(loopback->addresses.begin(), loopback->addresses.end(), "127.0.0.1"), loopback->addresses.end());
  // Addresses and masks are separate lists, so they need equal lengths to be paired by index.
  EXPECT_EQ(loopback->addresses.size(), loopback->masks.size());
}

TEST_F(ToolsFunctionTest, RegistryStringsUpTo259Bytes) {
  // Sends registry writes to the scratch folder, away from the user's own settings.
  platform::registry::SetConfigFolderForTesting((m_folder / "config-home").string());
  const std::string key = "Software\\Qor\\Update";
  // Note the writer's order: sub-key, value text, value name.
  ASSERT_TRUE(WriteRegistryString(key, "yes", "ShowPopup"));
  std::string read = "untouched";
  EXPECT_TRUE(ReadRegistryString(key, "ShowPopup", read));
  EXPECT_EQ(read, "yes");

  ASSERT_TRUE(WriteRegistryString(key, std::string(259, 'v'), "Long"));
  EXPECT_TRUE(ReadRegistryString(key, "Long", read));
  EXPECT_EQ(read.size(), 259u);
  // Writing 260 bytes succeeds. The limit is in the reader, which needs one more byte for the
  // closing zero.
  ASSERT_TRUE(WriteRegistryString(key, std::string(260, 'v'), "TooLong"));
  read = "untouched";
  EXPECT_FALSE(ReadRegistryString(key, "TooLong", read)) << "with its zero it does not fit 260 bytes";
  EXPECT_FALSE(ReadRegistryString(key, "Missing", read));
  EXPECT_FALSE(ReadRegistryString("Software\\Missing", "ShowPopup", read));
  // One check covers all three failed reads, since none of them may touch the output.
  EXPECT_EQ(read, "untouched");
  // The fixture's TearDown does not reset this folder, so the test does it here.
  platform::registry::SetConfigFolderForTesting("");
}

}  // namespace
