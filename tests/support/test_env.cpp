#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace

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
