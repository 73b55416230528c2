#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::registry;

// A scratch folder of its own for every test, so that tests can run in parallel.
fs::path OwnScratchDir(const std::string& prefix) {
  return testenv::ScratchDir(prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("registry");
    SetConfigFolderForTesting(m_folder.string());
  }
  void TearDown() override { SetConfigFolderForTesting(""); }
  fs::path File() const { return m_folder / "qor" / "registry.ini"; }
  fs::path m_folder;
};

TEST_F(RegistryTest, ValuesReadBackByteForByteUnderCaseInsensitiveNames) {
  const std::string key = "Software\\Microsoft\\Windows\\Windows Error Reporting";
  EXPECT_FALSE(ReadString(key, "DontshowUI").has_value()) << "no file yet";
  ASSERT_TRUE(WriteString(key, "DontshowUI", "1"));
  EXPECT_EQ(File(), fs::path(RegistryFilePath()));
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadString("software\\MICROSOFT\\windows\\windows error reporting\\", "dontshowui"), "1");

  const std::vector<std::pair<std::string, std::string>> values = {
      {"empty", ""},
      {"blanks", "  padded  "},
      {"quotes", "\"quoted\""},
      {"lines", "one\r\ntwo\n[section]\nname=value"},
      {"percent", "100%25 %"},
      {"code page", "\xD6\xD0\xCE\xC4"},
      {"name=with[odd];chars#", "value=with=equals"},
      {"", "default value"},
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(WriteString("Software\\Qor\\Test", name, value)) << name;
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadString("Software\\Qor\\Test", name), value);
  }
  EXPECT_EQ(ReadString(key, "DontshowUI"), "1") << "other sub-keys stay as they were";

  ASSERT_TRUE(WriteString(key, "DONTSHOWUI", "0"));
  EXPECT_EQ(ReadString(key, "DontshowUI"), "0");
  std::ifstream in(File(), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content.find("DontshowUI=1"), std::string::npos) << "a value is replaced, not added";
  std::size_t sections = content.rfind('[', 0) == 0 ? 1 : 0;
  for (std::size_t at = content.find("\n["); at != std::string::npos; at = content.find("\n[", at + 1)) ++sections;
  EXPECT_EQ(sections, 2u) << "one section per sub-key\n" << content;

  ASSERT_TRUE(DeleteValue(key, "dontshowui"));
  EXPECT_FALSE(ReadString(key, "DontshowUI").has_value());
  EXPECT_TRUE(DeleteValue(key, "DontshowUI")) << "deleting nothing is fine";
  EXPECT_FALSE(ReadString("Software\\Other", "DontshowUI").has_value());
  EXPECT_FALSE(WriteString("\\", "x", "y")) << "the root itself takes no values";
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) WriteString("Software\\Qor", "v" + std::to_string(t) + "_" + std::to_string(i), "x");
    });
  }
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(ReadString("Software\\Qor", "v" + std::to_string(t) + "_" + std::to_string(i)), "x");
  }
}

TEST_F(RegistryTest, TheFileLivesInTheUsersConfigFolder) {
  SetConfigFolderForTesting("");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string savedXdg = xdg ? xdg : "";
  const std::string savedHome = home ? home : "";

  ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
  EXPECT_EQ(RegistryFilePath(), "/srv/cfg/qor/registry.ini");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/operator", 1);
  EXPECT_EQ(RegistryFilePath(), "/home/operator/.config/qor/registry.ini");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(RegistryFilePath(), "/home/operator/.config/qor/registry.ini");

  if (xdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (home) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
