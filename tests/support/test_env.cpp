#include "tests/support/test_env.h"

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
  std::filesystem::path dir = root / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace testenv
