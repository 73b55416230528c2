// The S7 edition's write of 25,000 values into realtimedata_input_siemense_tcp (one REPLACE in one
// transaction) against a minimal MySQL C API loop sending the same statement, built beforehand, in
// the same run, timed in turns. Needs the MariaDB server of scripts/services.sh (QOR_MYSQL_HOST,
// QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their defaults). Prints the ratio; the
// target is 1.2.
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/mysql_bench_support.h"
#include "platform/text/text.h"
#include "platform/time/system_time.h"
#include "s7engine/db/s7_db_access.h"

namespace {

constexpr double kTargetRatio = 1.2;
// One statement carries all rows at about 55 bytes each, so roughly 1.4 MB, which the server's
// max_allowed_packet must admit.
constexpr int kRows = 25'000;
constexpr int kRounds = 20;
// Dropped at the start and again at the end, so this name must never be one that holds data to
// keep.
constexpr char kDatabase[] = "qorbench_s7insert";

using benchdb::Run;

std::string Name(int i) { return platform::text::Format("PLC_%05d_DB1_REAL", i); }
// The fraction is 0 to 6 for set 0 and 10 to 16 for set 1, so the sets differ in every row: i = 52
// gives 2.0003 and 2.0013.
std::string Value(int set, int i) { return platform::text::Format("%d.%04d", i % 50, set * 10 + i % 7); }

using benchreport::MsSince;

}  // namespace

// Exits with 0 when the target is met, 1 when the set-up fails and 2 when the ratio is missed.
int main() {
  const benchdb::Account account;
  const std::string& host = account.host;
  const int port = account.port;
  const std::string& user = account.user;
  const std::string& password = account.password;
  MYSQL* mysql = benchdb::OpenMysql(nullptr);
  if (mysql == nullptr) return 1;
  bool ok = Run(mysql, std::string("drop database if exists ") + kDatabase) &&
            Run(mysql, std::string("create database ") + kDatabase + " default character set utf8") &&
            Run(mysql, std::string("use ") + kDatabase);
  // The table as the schema update creates it.
  ok = ok && Run(mysql, std::string("CREATE TABLE `") + kDatabase +
                            "`.`realtimedata_input_siemense_tcp` (`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON "
                            "UPDATE CURRENT_TIMESTAMP, `pointname` varchar(255) NOT NULL DEFAULT '', `pointvalue` "
                            "varchar(256) NOT NULL DEFAULT '', PRIMARY KEY (`pointname`)) ENGINE=MEMORY DEFAULT "
                            "CHARSET=utf8;");
  // Connects by database name, so it comes after the create statements; the minimal loop keeps its
  // own session.
  s7engine::CRealTimeDBAccess access;
  ok = ok && access.RealConnect(host, user, password, kDatabase, port);
  if (!ok) return 1;

  // Must stay equal to the time literal in the statements below, so that both sides write the same
  // rows.
  const SystemTime time = platform::time::MakeSystemTime(2024, 3, 7, 10, 0, 0);
  std::vector<std::vector<Zaftdatalink::CRealTimeDataEntry>> sets(2);
  std::vector<std::string> statements(2);
  for (int set = 0; set < 2; ++set) {
    std::string& sql = statements[set];
    sql = std::string("replace into `") + kDatabase + "`.`realtimedata_input_siemense_tcp` values ";
    for (int i = 0; i < kRows; ++i) {
      sets[set].emplace_back(time, Name(i), platform::text::Utf8ToWide(Value(set, i)));
      // The comma precedes every row but the first. Nothing is escaped, as names and values hold
      // only letters, digits, underscores and dots.
      sql += std::string(i ? "," : "") + "('2024-03-07 10:00:00','" + Name(i) + "','" + Value(set, i) + "')";
    }
  }
  std::vector<double> minimalMs, oursMs;
  for (int round = 0; round < kRounds; ++round) {
    // The set flips each round and the order every second one, so four rounds give each side both
    // sets in both positions; 20 rounds make five full turns.
    const int set = round % 2;
    const auto timeOurs = [&] {
      const auto start = std::chrono::steady_clock::now();
      if (!access.InsertRealTimeDatas_Input_NoClear(sets[set])) std::fprintf(stderr, "insert failed\n");
      oursMs.push_back(MsSince(start));
    };
    const auto timeMinimal = [&] {
      const auto start = std::chrono::steady_clock::now();
      Run(mysql, "start transaction;");
      // The other set, so that within a round neither side rewrites the values the other one has
      // just stored.
      Run(mysql, statements[1 - set]);
      Run(mysql, "commit;");
      minimalMs.push_back(MsSince(start));
    };
    // The floor first in two rounds of every four.
    benchreport::RunBoth(round % 4 >= 2, timeMinimal, timeOurs);
  }
  Run(mysql, std::string("drop database if exists ") + kDatabase);
  mysql_close(mysql);
  const bool met = benchreport::PrintRatio("InsertRealTimeDatas_Input_NoClear, " + std::to_string(kRows) +
                                               " rows, against the floor",
                                           benchreport::Compare(oursMs, minimalMs), kTargetRatio);
  return met ? 0 : 2;
}
