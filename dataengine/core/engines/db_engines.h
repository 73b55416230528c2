#pragma once
// The manager's records of the database point sources: the group's points, the driver made with
// the record and the borrowed log access.
#include <memory>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/sources/db/mysql_ctrl.h"
#include "dataengine/sources/db/sqlite_ctrl.h"
#include "dataengine/sources/db/sqlserver_ctrl.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CMysqlEngine {
 public:
  std::vector<DataPointEntry> points;
  std::unique_ptr<CMysqlCtrl> driver = std::make_unique<CMysqlCtrl>();
  Zaftdatalink::CLogDBAccess* logSession = nullptr;
};

class CSqliteEngine {
 public:
  std::vector<DataPointEntry> points;
  std::unique_ptr<CSqliteCtrl> driver = std::make_unique<CSqliteCtrl>();
  Zaftdatalink::CLogDBAccess* logSession = nullptr;
};

class CSqlServerEngine {
 public:
  std::vector<DataPointEntry> points;
  std::unique_ptr<CSqlServerCtrl> driver = std::make_unique<CSqlServerCtrl>();
  Zaftdatalink::CLogDBAccess* logSession = nullptr;
};

// The forwarders of output values to the drivers: the driver's SetValue with copies of both texts.
bool SetMysqlEngineValue(CMysqlEngine& engine, const std::wstring& name, const std::wstring& value);
bool SetSqlServerEngineValue(CSqlServerEngine& engine, const std::wstring& name, const std::wstring& value);
bool SetSqliteEngineValue(CSqliteEngine& engine, const std::wstring& name, const std::wstring& value);
