#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

namespace testenv {
namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::atoi(v) : fallback;
}

// The single test this process was started for ("" when it runs several or all).
std::string SingleTestFilter() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string option = "--gtest_filter=";
  std::string filter;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    const std::string arg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (arg.compare(0, option.size(), option) == 0) filter = arg.substr(option.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (filter.find_first_of("*?:-") != std::string::npos) return "";
  return filter;
}

}  // namespace

uint32_t SingleTestTag() {
  static const uint32_t tag = [] {
    const std::string filter = SingleTestFilter();
    if (filter.empty()) return 0u;
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : filter) hash = (hash ^ c) * 16777619u;
    return hash == 0 ? 1u : hash;
  }();
  return tag;
}

const char* DatabaseName(const char* base) {
  static std::mutex lock;
  static std::map<std::string, std::string> names;  // nodes never move: the texts stay put
  std::lock_guard<std::mutex> guard(lock);
  auto [it, added] = names.try_emplace(base, base);
  if (added && SingleTestTag() != 0) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "_t%08x", static_cast<unsigned>(SingleTestTag()));
    it->second += tag;
  }
  return it->second.c_str();
}

const ServerSettings& Servers() {
  static const ServerSettings settings{
      Env("QOR_MYSQL_HOST", "127.0.0.1"),  EnvInt("QOR_MYSQL_PORT", 3306),
      Env("QOR_ADMIN_USER", "root"),       Env("QOR_ADMIN_PASSWORD", "KTW.lumo-1987"),
      Env("QOR_BROKER_HOST", "127.0.0.1"), EnvInt("QOR_BROKER_PORT", 5672),
      Env("QOR_BROKER_USER", "plonk"),     Env("QOR_BROKER_PASSWORD", "plonk"),
      Env("QOR_REDIS_HOST", "127.0.0.1"),  EnvInt("QOR_REDIS_PORT", 6379),
      Env("QOR_REDIS_PASSWORD", ""),
  };
  return settings;
}

std::filesystem::path ScratchDir(const std::string& name) {
  std::filesystem::path root = Env("QOR_TEST_SCRATCH", QOR_TEST_SCRATCH_ROOT);
  // ctest runs every test in a process of its own, in parallel: the running test's name keeps
  // two tests that ask for the same folder name apart.
  std::string folder = name;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    folder += std::string("__") + info->test_suite_name() + "." + info->name();
    for (char& c : folder) {
      if (c == '/') c = '_';
    }
    // A path holding "4db" opens project files without their key; test names must not add one.
    for (size_t at = folder.find("4db", name.size()); at != std::string::npos; at = folder.find("4db", at + 4)) {
      folder.replace(at, 3, "4-db");
    }
  }
  std::filesystem::path dir = root / folder;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace testenv
