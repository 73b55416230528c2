#pragma once
// The fixed statement texts of the real-time database schema. Placeholders, replaced in one pass by
// the plan builder (schema_plan.h):
//   {db}       the target database as a backtick-quoted identifier
//   {kind}     {width}   the kind and value width of a per-kind table pair
//   {yeardb}   {year}    the database and four-digit year of a yearly logic push table
//   {user}     {host}    {grantdb}   {password}   an application account, a database it is granted
//   {opuser}   {oppwd}   the default operator user of zaftuser
// Every other character is sent as written.
#include <span>

namespace schema {

using StatementList = std::span<const char* const>;

// Database creation: the databases, then the base tables (one group), the first rows (one group)
// and the later columns of the two warning tables (one group).
extern const StatementList kCreateDatabases;
extern const StatementList kCreateBaseTables;
extern const StatementList kCreateRows;
extern const StatementList kWarningColumns;

// 2.2 -> 2.3 and 2.3 -> 2.4: one group each, then the version row after a successful commit.
extern const StatementList kUpgrade23Group;
extern const char* const kUpgrade23Version;
extern const StatementList kUpgrade24Group;
extern const char* const kUpgrade24Version;

// The per-kind real-time table pair (MEMORY): input then output.
extern const char* const kKindInputTable;
extern const char* const kKindOutputTable;

struct KindTable {
  const char* kind;
  int width;  // declared length of `pointvalue`
};
// Every kind whose pair the schema update creates, in the order of creation.
extern const std::span<const KindTable> kKindTables;

// Schema update steps with fixed texts (the numbers follow the order of the update).
extern const StatementList kUpdateStep1;          // qorlog, widening of the two central tables
extern const StatementList kUpdateStep2Tables;    // after the first six kinds
extern const StatementList kUpdateStep3;          // warning columns (beside kWarningColumns)
extern const StatementList kUpdateStep4Logic;     // logic and schedule tables, before kind bacnetpy
extern const StatementList kUpdateStep4Fix;       // after kind bacnetpy
extern const StatementList kUpdateStep6;          // mode_detail columns, version "4"
extern const StatementList kUpdateStep7Tables;    // after kind moxa_tcp_server, before kind abslc
extern const StatementList kUpdateStep9Tables;    // work orders, before kind dcim
extern const StatementList kUpdateStep9Warning;   // after kind dcim
extern const StatementList kUpdateStep11;         // read info, knowledge, work-order changes
extern const StatementList kUpdateStep13Presence; // before kinds MitsublishPLC and MQTTEquipment
extern const StatementList kUpdateStep13Tables;   // after them
extern const StatementList kPointBufferIndex;     // point_value_buffer when missing, its name index; last

// Yearly logic push tables.
extern const char* const kYearlyPushTable;
extern const char* const kYearlyPushColumns;
constexpr int kYearlyTableCount = 10;  // the current year and the nine following

// Application accounts.
extern const char* const kCreateAccount;
extern const char* const kGrantAllOnAllDatabases;
extern const char* const kGrantOnDatabase;
extern const char* const kGrantOnTargetIdentified;
// Databases the accounts are granted when the grant on *.* is not wanted (beside the target).
extern const std::span<const char* const> kAccountDatabases;

struct AccountEntry {
  const char* user;
  const char* host;
};
extern const std::span<const AccountEntry> kAccountsStep5;
extern const std::span<const AccountEntry> kAccountsStep8;

}  // namespace schema
