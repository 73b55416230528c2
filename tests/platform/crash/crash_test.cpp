#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crash/crash.h"
#include "platform/crash/crash_text.h"
#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::crash;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LocalStamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// The crash itself happens in a child process (a death test forks at the statement), with the
// program folder pointed at a scratch folder; the parent then reads what the child left there.
class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    m_folder = testenv::ScratchDir(std::string("crash_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Runs in the child: no core file, the scratch folder as program folder, the handler installed.
  void PrepareChild() const {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    platform::files::SetProgramFolderForTesting(m_folder.string());
    if (!InstallCrashDumpHandler()) std::_Exit(3);
  }

  std::vector<fs::path> Dumps() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(m_folder)) found.push_back(entry.path());
    return found;
  }

  fs::path m_folder;
};

TEST_F(CrashDumpTest, FaultWritesDumpBesideProgramThenEndsBySignal) {
  const std::time_t before = std::time(nullptr);
  EXPECT_EXIT(
      {
        PrepareChild();
        volatile uintptr_t address = 0x10;  // kept from the compiler's view of constant addresses
        *reinterpret_cast<volatile int*>(address) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::time_t after = std::time(nullptr);

  const std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = dumps.front().filename().string();
  const std::string digits = "0123456789";
  ASSERT_EQ(name.size(), 33u) << name;
  ASSERT_EQ(name.rfind("CrashDumpFile_", 0), 0u) << name;
  ASSERT_EQ(name.substr(14, 8).find_first_not_of(digits), std::string::npos) << name;
  ASSERT_EQ(name.substr(22, 1), "_") << name;
  ASSERT_EQ(name.substr(23, 6).find_first_not_of(digits), std::string::npos) << name;
  ASSERT_EQ(name.substr(29), ".dmp") << name;
  const std::string stamp = name.substr(14, 15);
  EXPECT_TRUE(stamp >= LocalStamp(before) && stamp <= LocalStamp(after))
      << stamp << " not within " << LocalStamp(before) << " .. " << LocalStamp(after);

  const std::string dump = ReadText(dumps.front());
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("address: 0x0000000000000010\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("time: " + stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2)),
            std::string::npos)
      << dump;
  const std::size_t frames = dump.find("backtrace:\n");
  ASSERT_NE(frames, std::string::npos);
  EXPECT_NE(dump.find("platform_tests", frames), std::string::npos) << "frames name the program:\n" << dump;
}

TEST_F(CrashDumpTest, AbortIsDumpedToo) {
  EXPECT_EXIT(
      {
        PrepareChild();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadText(dumps.front());
  EXPECT_NE(dump.find("signal: 6 (SIGABRT)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("address: 0x0000000000000000\n"), std::string::npos) << "a raised signal has no address";
}

void MarkerFilter(const FatalSignalInfo&) {
  static const char kMarker[] = "replaced\n";
  if (::write(STDERR_FILENO, kMarker, sizeof kMarker - 1) < 0) return;
}

TEST_F(CrashDumpTest, LaterReplacementIsRefused) {
  EXPECT_EXIT(
      {
        PrepareChild();
        // Another component tries to take over, through this interface and directly.
        if (SetFatalSignalFilter(MarkerFilter) != nullptr) std::_Exit(4);
        if (!InstallCrashDumpHandler()) std::_Exit(5);
        ::signal(SIGFPE, SIG_IGN);
        if (CrashHandlerInPlace()) std::_Exit(6);
        if (!DisableSetFatalSignalFilter()) std::_Exit(7);
        ::raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), ::testing::Not(::testing::HasSubstr("replaced")));
  const std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u) << "the crash-dump filter still ran";
  EXPECT_NE(ReadText(dumps.front()).find("signal: 8 (SIGFPE)\n"), std::string::npos);
}

TEST_F(CrashDumpTest, DumpReplacesFileOfTheSameName) {
  const fs::path path = m_folder / "CrashDumpFile_20240305_070809.dmp";
  {
    std::ofstream old(path);
    old << std::string(100000, 'x');
  }
  FatalSignalInfo info;
  info.signal = SIGBUS;
  info.code = 2;
  info.address = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xdeadbeef));
  ASSERT_TRUE(WriteCrashDump(path.c_str(), info));
  const std::string dump = ReadText(path);
  EXPECT_EQ(dump.rfind("signal: 7 (SIGBUS)\ncode: 2\naddress: 0x00000000deadbeef\npid: ", 0), 0u) << dump;
  EXPECT_EQ(dump.find("xxxx"), std::string::npos) << "old content is gone";

  EXPECT_FALSE(WriteCrashDump((m_folder / "missing" / "x.dmp").c_str(), info));
}

TEST(CrashDumpFileNameTest, FormatsLocalTimeAndChecksRoom) {
  char name[64];
  EXPECT_EQ(FormatCrashDumpFileName(name, sizeof name, 2024, 3, 5, 7, 8, 9), 33u);
  EXPECT_STREQ(name, "CrashDumpFile_20240305_070809.dmp");
  FormatCrashDumpFileName(name, sizeof name, 1999, 12, 31, 23, 59, 59);
  EXPECT_STREQ(name, "CrashDumpFile_19991231_235959.dmp");

  char small[33];
  EXPECT_EQ(FormatCrashDumpFileName(small, sizeof small, 2024, 3, 5, 7, 8, 9), 0u) << "no room for the NUL";
  EXPECT_STREQ(small, "");
}

TEST(CrashDumpFileNameTest, CalendarOfEpochSeconds) {
  struct Case {
    int64_t seconds;
    int64_t year;
    int month, day, hour, minute, second;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {1709251199, 2024, 2, 29, 23, 59, 59},
      {1709622489, 2024, 3, 5, 7, 8, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto t = platform::crash::detail::CivilFromEpochSeconds(c.seconds);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
  }
}

}  // namespace
