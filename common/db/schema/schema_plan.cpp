#include "common/db/schema/schema_plan.h"

#include <array>
#include <string>

#include "common/db/schema/schema_statements.h"

namespace schema {
namespace {

constexpr const char* kSecretShown = "***";

// One placeholder with the text that is sent and the text that may be shown.
struct Value {
  std::string_view token;
  std::string sent;
  std::string shown;
};

class CPlanWriter {
 public:
  explicit CPlanWriter(const PlanOptions& options) : m_options(options) {
    m_common.push_back({"db", QuoteDatabaseName(options.database), QuoteDatabaseName(options.database)});
  }

  // Starts a new group; statements go to the last group.
  void BeginGroup(bool transaction = true) {
    m_plan.push_back(StatementGroup{});
    m_plan.back().transaction = transaction;
  }

  void Add(const char* text, const std::vector<Value>& extra = {}) {
    m_plan.back().statements.push_back(Fill(text, extra));
  }
  void AddAll(StatementList texts, const std::vector<Value>& extra = {}) {
    for (const char* text : texts) Add(text, extra);
  }
  void AddAfterCommit(const char* text) { m_plan.back().afterCommit.push_back(Fill(text, {})); }

  void AddKindPair(std::string_view kind) {
    for (const KindTable& entry : kKindTables) {
      if (kind != entry.kind) continue;
      const std::vector<Value> values{{"kind", entry.kind, entry.kind},
                                      {"width", std::to_string(entry.width), std::to_string(entry.width)}};
      Add(kKindInputTable, values);
      Add(kKindOutputTable, values);
      return;
    }
  }

  void AddDefaultUserValues(StatementList texts) {
    const std::string user = Escape(m_options.operatorUser);
    const std::string password = Escape(m_options.operatorPassword);
    AddAll(texts, {{"opuser", user, kSecretShown}, {"oppwd", password, kSecretShown}});
  }

  // Each account in a group of its own: create it, grant its rights, grant the target database
  // with its password (which also resets the password of an account that already existed).
  void AddAccounts(std::span<const AccountEntry> accounts) {
    const std::string password = Escape(m_options.accountPassword);
    for (const AccountEntry& account : accounts) {
      BeginGroup();
      const std::vector<Value> values{{"user", account.user, account.user},
                                      {"host", account.host, account.host},
                                      {"password", password, kSecretShown}};
      Add(kCreateAccount, values);
      if (m_options.grantAll) {
        Add(kGrantAllOnAllDatabases, values);
      } else {
        for (const char* database : kAccountDatabases) {
          if (m_options.database == database) continue;  // granted below with the target
          std::vector<Value> withDatabase = values;
          withDatabase.push_back({"grantdb", QuoteDatabaseName(database), QuoteDatabaseName(database)});
          Add(kGrantOnDatabase, withDatabase);
        }
      }
      Add(kGrantOnTargetIdentified, values);
    }
  }

  void AddYearly(const char* text) {
    const std::string database = QuoteDatabaseName(m_options.yearlyDatabase);
    for (int i = 0; i < kYearlyTableCount; ++i) {
      const std::string year = std::to_string(m_options.currentYear + i);
      Add(text, {{"yeardb", database, database}, {"year", year, year}});
    }
  }

  SchemaPlan Take() { return std::move(m_plan); }

 private:
  std::string Escape(const std::string& value) const {
    return m_options.escape ? m_options.escape(value) : value;
  }

  PlannedStatement Fill(const char* text, const std::vector<Value>& extra) const {
    std::vector<std::pair<std::string_view, std::string>> sent;
    std::vector<std::pair<std::string_view, std::string>> shown;
    for (const auto* list : {&m_common, &extra}) {
      for (const Value& value : *list) {
        sent.emplace_back(value.token, value.sent);
        shown.emplace_back(value.token, value.shown);
      }
    }
    return PlannedStatement{FillPlaceholders(text, sent), FillPlaceholders(text, shown)};
  }

  const PlanOptions& m_options;
  std::vector<Value> m_common;
  SchemaPlan m_plan;
};

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IsPlainDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '$';
    if (!ok) return false;
  }
  // The server's own schemas are never a target: the build would fill them with our tables.
  static constexpr std::array<std::string_view, 4> kServerSchemas{"mysql", "information_schema",
                                                                  "performance_schema", "sys"};
  for (std::string_view reserved : kServerSchemas) {
    if (EqualsAsciiNoCase(name, reserved)) return false;
  }
  return true;
}

std::string QuoteDatabaseName(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

std::string FillPlaceholders(std::string_view text,
                             const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view token = text.substr(i + 1, close - i - 1);
        const std::string* replacement = nullptr;
        for (const auto& [name, value] : values) {
          if (name == token) {
            replacement = &value;
            break;
          }
        }
        if (replacement) {
          out += *replacement;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string SqlModeAllowingZeroDates(std::string_view mode) {
  std::string kept;
  std::size_t start = 0;
  while (start <= mode.size()) {
    std::size_t end = mode.find(',', start);
    if (end == std::string_view::npos) end = mode.size();
    const std::string_view part = mode.substr(start, end - start);
    if (!part.empty() && part != "NO_ZERO_DATE" && part != "NO_ZERO_IN_DATE" && part != "TRADITIONAL") {
      if (!kept.empty()) kept += ',';
      kept += part;
    }
    start = end + 1;
  }
  return kept;
}

SchemaPlan BuildCreateDatabasePlan(const PlanOptions& options) {
  CPlanWriter writer(options);
  writer.BeginGroup(false);
  writer.AddAll(kCreateDatabases);
  writer.BeginGroup();
  writer.AddAll(kCreateBaseTables);
  writer.BeginGroup();
  writer.AddDefaultUserValues(kCreateRows);
  writer.BeginGroup();
  writer.AddAll(kWarningColumns);
  return writer.Take();
}

SchemaPlan BuildUpgradeTo23Plan(const PlanOptions& options) {
  CPlanWriter writer(options);
  writer.BeginGroup();
  writer.AddDefaultUserValues(kUpgrade23Group);
  writer.AddAfterCommit(kUpgrade23Version);
  return writer.Take();
}

SchemaPlan BuildUpgradeTo24Plan(const PlanOptions& options) {
  CPlanWriter writer(options);
  writer.BeginGroup();
  writer.AddAll(kUpgrade24Group);
  writer.AddAfterCommit(kUpgrade24Version);
  return writer.Take();
}

SchemaPlan BuildUpdateSchemaPlan(const PlanOptions& options) {
  CPlanWriter writer(options);

  writer.BeginGroup();
  writer.AddAll(kUpdateStep1);

  writer.BeginGroup();
  for (const char* kind : {"modbus_equipment", "core_station", "dlt645", "persagy_controller", "opcua",
                           "thirdparty"}) {
    writer.AddKindPair(kind);
  }
  writer.AddAll(kUpdateStep2Tables);

  writer.BeginGroup();
  writer.AddAll(kWarningColumns);
  writer.AddAll(kUpdateStep3);

  writer.BeginGroup();
  writer.AddAll(kUpdateStep4Logic);
  writer.AddKindPair("bacnetpy");
  writer.AddAll(kUpdateStep4Fix);
  for (const char* kind : {"siemense_tcp", "obix", "logix", "knx"}) writer.AddKindPair(kind);

  writer.AddAccounts(kAccountsStep5);

  writer.BeginGroup();
  writer.AddAll(kUpdateStep6);

  writer.BeginGroup();
  writer.AddKindPair("moxa_tcp_server");
  writer.AddAll(kUpdateStep7Tables);
  writer.AddKindPair("abslc");

  writer.AddAccounts(kAccountsStep8);

  writer.BeginGroup();
  writer.AddAll(kUpdateStep9Tables);
  writer.AddKindPair("dcim");
  writer.AddAll(kUpdateStep9Warning);

  writer.BeginGroup();
  writer.AddYearly(kYearlyPushTable);

  writer.BeginGroup();
  writer.AddAll(kUpdateStep11);

  writer.BeginGroup();
  writer.AddYearly(kYearlyPushColumns);

  writer.BeginGroup();
  writer.AddAll(kUpdateStep13Presence);
  writer.AddKindPair("MitsublishPLC");
  writer.AddKindPair("MQTTEquipment");
  writer.AddAll(kUpdateStep13Tables);

  // The 2.4 tables once more: a database that reached version "4" without the 2.3 -> 2.4 upgrade
  // gets them at its next start (they are created only when missing).
  writer.BeginGroup();
  writer.AddAll(kUpgrade24Group);
  writer.BeginGroup(false);
  writer.AddAll(kPointBufferIndex);

  return writer.Take();
}

}  // namespace schema
