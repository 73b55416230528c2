#pragma once
// How tests reach the servers that scripts/services.sh starts, and scratch folders for tests.
// The account values are the installation settings' defaults; the environment may override them
// (QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD, QOR_BROKER_HOST,
// QOR_BROKER_PORT, QOR_BROKER_USER, QOR_BROKER_PASSWORD, QOR_REDIS_HOST, QOR_REDIS_PORT,
// QOR_REDIS_PASSWORD), exactly as scripts/services.sh reads them.
#include <cstdint>
#include <filesystem>
#include <string>

namespace testenv {

struct ServerSettings {
  std::string mysqlHost;
  int mysqlPort;
  std::string adminUser;
  std::string adminPassword;
  std::string brokerHost;
  int brokerPort;
  std::string brokerUser;
  std::string brokerPassword;
  std::string redisHost;
  int redisPort;
  std::string redisPassword;
};

const ServerSettings& Servers();

// A fresh, empty folder with a fixed name below the test scratch root (the build tree's
// "test-scratch" folder, or $QOR_TEST_SCRATCH). Names are chosen by the test, never random, so a
// folder name never carries surprising text. Inside a running test the folder name also carries
// the test's name, so tests running in parallel never share a folder. The folder is emptied if it
// exists.
std::filesystem::path ScratchDir(const std::string& name);

// The name of a test database: base, and when the process runs a single test (ctest starts each
// test as "--gtest_filter=Suite.Name") base plus a short tag of that test, so that tests running in
// parallel never share a database. The same test always gets the same name. The text lives as long
// as the process; it is fixed before main, so fixtures may keep it in a namespace-scope constant.
const char* DatabaseName(const char* base);

// A tag of the single test this process runs (ctest's "--gtest_filter=Suite.Name"), 0 when it runs
// several. The same test always gets the same tag.
uint32_t SingleTestTag();

}  // namespace testenv
