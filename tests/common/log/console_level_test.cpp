// The console level setting: [log] level of the first ini file that holds it.
#include "common/log/console_level.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using platform::console::Level;

std::vector<std::string>& Printed() {
  static std::vector<std::string> lines;
  return lines;
}
void Collect(std::string_view text) { Printed().emplace_back(text); }

TEST(ConsoleLevelSetting, TheFirstFileWithTheKeyDecidesAndABadValueLeavesInfo) {
  const std::filesystem::path dir = testenv::ScratchDir("console_level");
  const std::string own = (dir / "qorlogic.ini").string();
  const std::string core = (dir / "qorcore.ini").string();
  const std::string missing = (dir / "none.ini").string();
  const struct {
    const char* own;   // nullptr: no file
    const char* core;  // nullptr: no file
    Level expected;
    bool complains;
  } cases[] = {
      {nullptr, nullptr, Level::kInfo, false},
      {nullptr, "[log]\nlevel=debug\n", Level::kDebug, false},
      {"[core]\nserver=1\n", "[LOG]\nLevel = Error\n", Level::kError, false},
      {"[log]\nlevel=warning\n", "[log]\nlevel=debug\n", Level::kWarning, false},
      {"[log]\nlevel=\n", "[log]\nlevel=error\n", Level::kError, false},
      {"[log]\nlevel=chatty\n", "[log]\nlevel=debug\n", Level::kInfo, true},
  };
  platform::console::SetEnabled(false);
  platform::console::SetSinkForTesting(&Collect);
  for (const auto& c : cases) {
    std::filesystem::remove(own);
    std::filesystem::remove(core);
    if (c.own) std::ofstream(own) << c.own;
    if (c.core) std::ofstream(core) << c.core;
    platform::console::SetLevel(Level::kDebug);
    Printed().clear();
    EXPECT_EQ(logsettings::ApplyConsoleLevel({missing, own, core}), c.expected);
    EXPECT_EQ(platform::console::GetLevel(), c.expected);
    ASSERT_EQ(Printed().size(), c.complains ? 1u : 0u);
    if (c.complains) {
      EXPECT_EQ(Printed()[0].rfind("WARNING: [log] level=chatty in " + own, 0), 0u) << Printed()[0];
    }
  }
  platform::console::SetSinkForTesting(nullptr);
  platform::console::SetEnabled(true);
  platform::console::SetLevel(Level::kInfo);
}

}  // namespace
