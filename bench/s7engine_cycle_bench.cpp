// The S7 edition's input write of one main-loop cycle: CZAFTDataLinkManager::UpdateInputTable over
// 10,000 points on 10 controllers (the link collects every controller's value set, the rows are
// built and written with one REPLACE into realtimedata_input_siemense_tcp) against a minimal MySQL
// C API loop sending the same REPLACE, built beforehand, in the same run, timed in turns. The
// values change between rounds, so every REPLACE rewrites the rows. The controllers are not
// connected (their addresses 127.0.1.x answer no S7 and no web service is asked): they report the
// values they were given. Needs the MariaDB server of scripts/services.sh (QOR_MYSQL_HOST,
// QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their defaults). Prints the ratio; the
// target is 1.3.
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/mysql_bench_support.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/core/datalink_manager.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/driver/s7_udp_ctrl.h"
#include "s7engine/link/siemens_link.h"
#include "s7engine/point/data_point_manager.h"

namespace {

constexpr double kTargetRatio = 1.3;
constexpr int kControllers = 10;
constexpr int kPointsPerController = 1000;
constexpr int kRounds = 20;
constexpr char kDatabase[] = "qorbench_s7cycle";

using benchdb::Run;

std::wstring Plc(int c) { return platform::text::FormatW(L"127.0.1.%d", c + 1); }
std::wstring Name(int c, int i) { return platform::text::FormatW(L"PLC%02d_DB1_REAL%04d", c, i * 4); }
std::wstring Value(int set, int c, int i) { return platform::text::FormatW(L"%d.%04d", (c + i) % 50, set * 10 + i % 7); }

using benchreport::MsSince;

}  // namespace

int main() {
  const benchdb::Account account;
  const std::string& host = account.host;
  const int port = account.port;
  const std::string& user = account.user;
  const std::string& password = account.password;
  platform::console::SetEnabled(false);
  // No web service: the controllers' ping answers "unknown" at once.
  settings::InstallSettings install;
  install.webPort = 1;
  settings::SetInstallSettingsForTesting(install);

  MYSQL* mysql = benchdb::OpenMysql(nullptr);
  if (mysql == nullptr) return 1;
  bool ok = Run(mysql, std::string("drop database if exists ") + kDatabase) &&
            Run(mysql, std::string("create database ") + kDatabase + " default character set utf8") &&
            Run(mysql, std::string("use ") + kDatabase);
  ok = ok && Run(mysql, std::string("CREATE TABLE `") + kDatabase +
                            "`.`realtimedata_input_siemense_tcp` (`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON "
                            "UPDATE CURRENT_TIMESTAMP, `pointname` varchar(255) NOT NULL DEFAULT '', `pointvalue` "
                            "varchar(256) NOT NULL DEFAULT '', PRIMARY KEY (`pointname`)) ENGINE=MEMORY DEFAULT "
                            "CHARSET=utf8;");
  s7engine::CRealTimeDBAccess access;
  ok = ok && access.RealConnect(host, user, password, kDatabase, port);
  if (!ok) return 1;

  // The point table of the process, every point with a fresh value.
  s7engine::CDataPointManager points;
  for (int c = 0; c < kControllers; ++c) {
    for (int i = 0; i < kPointsPerController; ++i) {
      DataPointEntry point;
      point.name = Name(c, i);
      point.sourceType = L"simense1200TCP";
      point.param1 = platform::text::FormatW(L"DB1,REAL%d", i * 4);
      point.param3 = Plc(c);
      point.param4 = L"0";
      point.param5 = L"1";
      point.failCount = 0;
      point.SetValueText(Value(0, c, i));
      points.AddEntry(point);
    }
  }
  s7engine::CZAFTDataLinkManager manager(&points, &access);
  manager.SetStartLinkThreadsForTesting(false);
  if (!manager.Init() || manager.GetLink() == nullptr) return 1;

  // Two value sets per controller, given to the controllers between rounds (not timed), and the
  // minimal loop's statements of the same rows, the status points included.
  std::map<std::wstring, std::vector<std::vector<DataPointEntry>>> lists;
  std::vector<std::string> statements(2);
  const SystemTime time = platform::time::LocalNow();
  const std::string timeText = platform::text::Format("'%04d-%02d-%02d %02d:%02d:%02d'", time.wYear, time.wMonth,
                                                      time.wDay, time.wHour, time.wMinute, time.wSecond);
  for (int set = 0; set < 2; ++set) {
    std::string& sql = statements[set];
    sql = std::string("replace into `") + kDatabase + "`.`realtimedata_input_siemense_tcp` values ";
    bool first = true;
    for (auto& [address, controller] : manager.GetLink()->Controllers()) {
      std::vector<DataPointEntry> list = controller->Points();
      for (DataPointEntry& point : list) {
        const int c = platform::text::WideToInt(point.name.substr(3, 2));
        const int i = platform::text::WideToInt(point.name.substr(point.name.rfind(L"REAL") + 4)) / 4;
        point.SetValueText(Value(set, c, i));
        sql += std::string(first ? "" : ",") + "(" + timeText + ",'" + platform::text::WideToUtf8(point.name) + "','" +
               platform::text::WideToUtf8(point.valueText) + "')";
        first = false;
      }
      lists[address].push_back(list);
      std::wstring status = address + L"_0_1";
      for (wchar_t& ch : status) {
        if (ch == L'.') ch = L'_';
      }
      sql += ",(" + timeText + ",'" + platform::text::WideToUtf8(status) + "','0')";
    }
  }

  std::vector<double> minimalMs, oursMs;
  for (int round = 0; round < kRounds; ++round) {
    const int set = round % 2;
    const auto timeOurs = [&] {
      for (auto& [address, controller] : manager.GetLink()->Controllers()) controller->SetPointList(lists[address][set]);
      const auto start = std::chrono::steady_clock::now();
      if (!manager.UpdateInputTable()) std::fprintf(stderr, "UpdateInputTable failed\n");
      oursMs.push_back(MsSince(start));
    };
    const auto timeMinimal = [&] {
      const auto start = std::chrono::steady_clock::now();
      Run(mysql, "start transaction;");
      Run(mysql, statements[1 - set]);
      Run(mysql, "commit;");
      minimalMs.push_back(MsSince(start));
    };
    // The floor first in two rounds of every four.
    benchreport::RunBoth(round % 4 >= 2, timeMinimal, timeOurs);
  }
  const std::string rows = platform::text::Format("%d", kControllers * (kPointsPerController + 1));
  manager.Exit();
  Run(mysql, std::string("drop database if exists ") + kDatabase);
  mysql_close(mysql);
  const bool met = benchreport::PrintRatio("UpdateInputTable, " + rows + " rows of " + std::to_string(kControllers) +
                                               " controllers, against the floor",
                                           benchreport::Compare(oursMs, minimalMs), kTargetRatio);
  return met ? 0 : 2;
}
