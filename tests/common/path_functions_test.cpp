#include "common/tools/path_functions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const fs::path& path) { return path.wstring(); }

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool IsDottedIPv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

TEST(GetModuleDirectoryTest, ProgramFolderWithoutTrailingSeparator) {
  std::wstring folder = L"stale";
  GetModuleDirectory(folder);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(folder, exe.parent_path().wstring());
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), L'/');

  platform::files::SetProgramFolderForTesting("/srv/\xE7\xAB\x99\xE7\x82\xB9/bin");
  GetModuleDirectory(folder);
  EXPECT_EQ(folder, L"/srv/\u7ad9\u70b9/bin") << "file names are UTF-8";
  platform::files::SetProgramFolderForTesting("");
}

TEST(CreateFolderIfMissingTest, CreatesOneFolderOnly) {
  const fs::path dir = testenv::ScratchDir("path_create_one");
  struct Case {
    std::wstring path;
    bool expected;
    const char* why;
  };
  fs::create_directory(dir / "existing");
  const Case cases[] = {
      {Wide(dir / "existing"), true, "already a folder"},
      {Wide(dir / "new"), true, "parent exists"},
      {Wide(dir / "missing" / "child"), false, "parent missing"},
      {Wide(dir / "existing") + L"/", false, "trailing separator on an existing folder"},
      {Wide(dir / "existing") + L"\\", false, "trailing backslash on an existing folder"},
      {Wide(dir / "fresh") + L"\\", true, "trailing backslash on a new folder"},
      {L"", false, "empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CreateFolderIfMissing(c.path), c.expected);
  }
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CreateDirectoryChainTest, CreatesEveryMissingFolder) {
  const fs::path dir = testenv::ScratchDir("path_chain");
  // Windows-style separators work as well as Linux ones.
  EXPECT_TRUE(CreateDirectoryChain(Wide(dir) + L"\\log\\2024/03\\05"));
  EXPECT_TRUE(fs::is_directory(dir / "log" / "2024" / "03" / "05"));
  EXPECT_TRUE(CreateDirectoryChain(Wide(dir / "log")));
  EXPECT_TRUE(CreateDirectoryChain(Wide(dir / "a" / "b") + L"/"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  WriteText(dir / "file", "x");
  EXPECT_FALSE(CreateDirectoryChain(Wide(dir / "file" / "sub")));
  EXPECT_FALSE(CreateDirectoryChain(Wide(dir / "file")));
}

TEST(CreateDirectoryChainTest, FirstFolderOfARelativePathIsTakenToExist) {
  const fs::path dir = testenv::ScratchDir("path_chain_relative");
  const fs::path relative = fs::relative(dir, fs::current_path());
  ASSERT_FALSE(relative.empty());
  EXPECT_TRUE(CreateDirectoryChain(Wide(relative / "x" / "y")));
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));

  const fs::path missingFirst = "qor_no_such_first_folder";
  ASSERT_FALSE(fs::exists(missingFirst));
  EXPECT_FALSE(CreateDirectoryChain(Wide(missingFirst / "x" / "y")));
  EXPECT_FALSE(fs::exists(missingFirst));
}

TEST(FileExistsTest, OnlyReadableFiles) {
  const fs::path dir = testenv::ScratchDir("path_file_exists");
  WriteText(dir / "qordb.4db", "x");
  EXPECT_TRUE(FileExists(Wide(dir / "qordb.4db")));
  EXPECT_TRUE(FileExists(Wide(dir) + L"\\qordb.4db"));
  EXPECT_FALSE(FileExists(Wide(dir / "missing.4db")));
  EXPECT_FALSE(FileExists(Wide(dir)));
  EXPECT_FALSE(FileExists(L""));
}

TEST(DeletePathSilentlyTest, DeletesFilesAndTrees) {
  const fs::path dir = testenv::ScratchDir("path_delete");
  fs::create_directories(dir / "update" / "unzip" / "bin");
  WriteText(dir / "update" / "unzip" / "bin" / "qorcore", "x");
  WriteText(dir / "single.txt", "x");

  EXPECT_TRUE(DeletePathSilently(Wide(dir) + L"\\update"));
  EXPECT_FALSE(fs::exists(dir / "update"));
  EXPECT_TRUE(DeletePathSilently(Wide(dir / "single.txt")));
  EXPECT_FALSE(fs::exists(dir / "single.txt"));
  EXPECT_FALSE(DeletePathSilently(Wide(dir / "missing")));
  EXPECT_FALSE(DeletePathSilently(L""));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(LocalIPv4ListTest, TakesTheAdaptersAddressesLoopbackOnlyWhenAlone) {
  using platform::net::AdapterInfo;
  const AdapterInfo lo{"lo", {"127.0.0.1"}, {"255.0.0.0"}, true, true};
  const AdapterInfo eth0{"eth0", {"192.168.1.20", "10.0.0.5"}, {"255.255.255.0", "255.0.0.0"}, false, true};
  const AdapterInfo down{"eth1", {"172.16.0.9"}, {"255.255.0.0"}, false, false};
  const AdapterInfo wlan{"wlan0", {"192.168.1.20", "192.168.8.3"}, {"255.255.255.0", "255.255.255.0"}, false, true};
  const AdapterInfo bare{"tun0", {}, {}, false, true};
  const struct {
    const char* name;
    std::vector<AdapterInfo> adapters;
    std::vector<std::string> expected;
  } cases[] = {
      {"loopback listed first", {lo, eth0, down, bare, wlan}, {"192.168.1.20", "10.0.0.5", "192.168.8.3"}},
      {"loopback alone", {lo, down}, {"127.0.0.1"}},
      {"nothing up", {down}, {}},
      {"no adapters", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalIPv4FromAdapters(c.adapters), c.expected);
  }

  // On this machine: appended to the list, and an outside address when an adapter has one.
  std::vector<std::string> list = {"kept"};
  LocalIPv4List(list);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.front(), "kept") << "the list is appended to, not replaced";
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_TRUE(IsDottedIPv4(list[i])) << list[i];
  const std::vector<std::string> fromAdapters = LocalIPv4FromAdapters(platform::net::ListAdapters());
  if (!fromAdapters.empty()) {
    EXPECT_EQ(std::vector<std::string>(list.begin() + 1, list.end()), fromAdapters);
  }
}

TEST(ListAdaptersTest, LoopbackCarriesItsAddressAndMask) {
  const std::vector<platform::net::AdapterInfo> adapters = platform::net::ListAdapters();
  ASSERT_FALSE(adapters.empty());
  bool sawLoopback = false;
  for (const auto& adapter : adapters) {
    SCOPED_TRACE(adapter.name);
    EXPECT_FALSE(adapter.name.empty());
    ASSERT_EQ(adapter.addresses.size(), adapter.masks.size());
    for (std::size_t i = 0; i < adapter.addresses.size(); ++i) {
      EXPECT_TRUE(IsDottedIPv4(adapter.addresses[i]));
      EXPECT_TRUE(IsDottedIPv4(adapter.masks[i]));
    }
    if (adapter.loopback && !adapter.addresses.empty()) {
      sawLoopback = true;
      EXPECT_EQ(adapter.addresses.front(), "127.0.0.1");
      EXPECT_EQ(adapter.masks.front(), "255.0.0.0");
    }
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
