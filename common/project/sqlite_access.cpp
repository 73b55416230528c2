#include "common/project/sqlite_access.h"

// The key interface of SQLCipher is declared only with the codec enabled.
#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

// Marks the plain (unencrypted) project file, "qordb.4db", anywhere in a path, in any letter case (a
// file copied from Windows may be "QORDB.4DB").
constexpr std::string_view kPlainFileMarker = "4db";

constexpr double kHundredths = 100.0;

// Fixed values of a new project_config row: the real-time database the project is bound to.
constexpr const char* kInsertProjectConfigSql =
    "INSERT INTO project_config (ProjectID, ProjectName, ScreenWidth, ScreenHeight, Version, XupTime, "
    "HostIP, RealTimeDBName, UserName, port) VALUES (?, ?, ?, ?, ?, ?, 'localhost', 'zaftdata', 'root', 3306);";

double RoundToHundredths(double value) { return std::round(value * kHundredths) / kHundredths; }

// One prepared statement bound left to right, stepped once and finalised.
class CBoundStatement {
 public:
  CBoundStatement(sqlite3* db, const std::string& sql) {
    m_code = db ? sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr)
                : SQLITE_MISUSE;
  }
  ~CBoundStatement() { sqlite3_finalize(m_stmt); }
  CBoundStatement(const CBoundStatement&) = delete;
  CBoundStatement& operator=(const CBoundStatement&) = delete;

  CBoundStatement& Int(int value) {
    if (m_code == SQLITE_OK) m_code = sqlite3_bind_int(m_stmt, ++m_index, value);
    return *this;
  }
  CBoundStatement& Real(double value) {
    if (m_code == SQLITE_OK) m_code = sqlite3_bind_double(m_stmt, ++m_index, value);
    return *this;
  }
  // SQLITE_TRANSIENT: SQLite copies the text, so temporaries may be passed.
  CBoundStatement& Text(const std::string& value) {
    if (m_code == SQLITE_OK) {
      m_code = sqlite3_bind_text(m_stmt, ++m_index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }

  // SQLITE_OK when the statement ran to its end, else the first failure's code.
  int Run() {
    if (m_code != SQLITE_OK) return m_code;
    const int step = sqlite3_step(m_stmt);
    const int finalize = sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    if (step == SQLITE_DONE || step == SQLITE_ROW) return finalize;
    return finalize != SQLITE_OK ? finalize : step;
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_code = SQLITE_OK;
  int m_index = 0;
};

// "INSERT INTO table (a, b, …) VALUES (?, ?, …);"
std::string InsertSql(const char* table, const std::vector<std::string>& columns) {
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  std::string values;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      sql += ", ";
      values += ", ";
    }
    sql += columns[i];
    values += "?";
  }
  sql += ") VALUES (" + values + ");";
  return sql;
}

std::vector<std::string> ParamColumns(int first, int last) {
  std::vector<std::string> columns;
  for (int n = first; n <= last; ++n) columns.push_back("Param" + std::to_string(n));
  return columns;
}

// Columns of the plant-model tables: entries separated by ';', each a column name, a blank and its
// type (with constraints), written as the configuration tools write them.
struct TableDefinition {
  const char* name;
  const char* columns;
};

constexpr TableDefinition kPlantTables[] = {
    {"project",
     "ProjectID INTEGER PRIMARY KEY autoincrement;Name char(30,0) unique;Location char(30,0);ProjectType INTEGER;"
     "WeatherStationID INTEGER;FloorArea DOUBLE;Picture BLOB;Memo char(30,0);Creator char(30,0)"},
    {"chillerplantroom",
     "CPR_ID INTEGER PRIMARY KEY autoincrement;CPR_NAME char(30,0);OF_PROJECT_ID INTEGER;Setting_Max_LEWT DOUBLE;"
     "Setting_Min_LEWT DOUBLE;Setting_Max_ECWT DOUBLE;Setting_Min_ECWT DOUBLE;Setting_Max_Cooling_DT DOUBLE;"
     "Setting_Max_Chilled_DT DOUBLE;Setting_Min_ChillerLoadRatio DOUBLE;Setting_Min_PumpFlowRatio DOUBLE;"
     "Setting_Min_TowerLoadRatio DOUBLE;dsetting_sys_min_chillflow DOUBLE;dsetting_sys_min_coolflow DOUBLE;"
     "HvacType char(25,0);SChillOther DOUBLE;SCoolOther DOUBLE;RoomType INTEGER;PumpGroup_Param char(25,0);"
     "TowerChillerRatio DOUBLE;PumpChillerRatio DOUBLE;RatioUseable INTEGER;setting_common_lewt DOUBLE;"
     "vsd_coolpump INTEGER;vsd_pri_chillpump INTEGER;vsd_sec_chillpump INTEGER;vsd_value DOUBLE;"
     "setting_coolpump_minpowerratio DOUBLE;setting_prichillpump_minpowerratio DOUBLE;"
     "setting_secchillpump_minpowerratio DOUBLE;setting_tower_powerindex DOUBLE;setting_h0 DOUBLE;"
     "setting_chiller_k DOUBLE;setting_ct_minhz DOUBLE;setting_ct_eff_correction DOUBLE;"
     "setting_electricpercent_max DOUBLE;setting_approacht_add DOUBLE;setting_approacht_subtract DOUBLE;"
     "setting_diffflow DOUBLE;vsd_value_pri DOUBLE;vsd_value_sec DOUBLE;vsd_value_ct DOUBLE;"
     "vsd_coolingtower INTEGER;ChillpumpChillerratio DOUBLE;ct_outt_control INTEGER;deltat_control INTEGER;"
     "deltat_chill DOUBLE;deltat_cool DOUBLE"},
    {"room_contain_chiller",
     "Chiller_ID_In_Room INTEGER PRIMARY KEY;Chiller_Name_In_Room char(30,0);ChillerID INTEGER;OF_CPR_ID INTEGER;"
     "Enabled INTEGER;X INTEGER;Y INTEGER;ChillerModelID INTEGER;COMCtrl_ID INTEGER;PLCCtrl_ID INTEGER;"
     "RotateAngel DOUBLE;Scale DOUBLE;SChill DOUBLE;SCool DOUBLE;ChillerRate DOUBLE;HeatPump INTEGER"},
    {"room_contain_coolingtower",
     "Tower_ID_In_Room INTEGER PRIMARY KEY;Tower_Name_In_Room char(30,0);TowerID INTEGER;OF_CPR_ID INTEGER;"
     "Enabled INTEGER;Max_Capacity DOUBLE;X INTEGER;Y INTEGER;CTModelID INTEGER;PLCCtrl_ID INTEGER;"
     "WithVSD INTEGER;RotateAngel DOUBLE;Scale DOUBLE;SCool DOUBLE"},
    {"room_contain_pump",
     "Pump_ID_In_Room INTEGER PRIMARY KEY;Pump_Name_In_Room char(30,0);PumpID INTEGER;OF_CPR_ID INTEGER;"
     "Pump_Location INTEGER;Enabled INTEGER;Standby INTEGER;X INTEGER;Y INTEGER;PumpModelID INTEGER;"
     "PLCCtrl_ID INTEGER;WithVSD INTEGER;RotateAngel DOUBLE;Scale DOUBLE"},
    {"room_contain_terminal",
     "Terminal_ID_InRoom INTEGER PRIMARY KEY;Terminal_ID INTEGER;X INTEGER;Y INTEGER;OF_CPR_ID INTEGER;"
     "RotateAngel DOUBLE;Scale DOUBLE;SChill DOUBLE"},
    {"room_contain_corner",
     "Corner_ID_InRoom INTEGER PRIMARY KEY;Corner_ID INTEGER;X INTEGER;Y INTEGER;OF_CPR_ID INTEGER"},
    {"room_contain_pipe",
     "Pipe_ID_In_Room INTEGER PRIMARY KEY;Pipe_Name_In_Room char(30,0);PipeID INTEGER;OF_CPR_ID INTEGER;"
     "Enabled INTEGER;From_Service_ID INTEGER;From_Service_Type INTEGER;From_Service_Port INTEGER;"
     "To_Service_ID INTEGER;To_Service_Type INTEGER;To_Service_Port INTEGER"},
    {"room_contain_valve",
     "Valve_ID_In_Room INTEGER PRIMARY KEY;Valve_Name_In_Room char(30,0);ValveID INTEGER;OF_CPR_ID INTEGER;"
     "Enabled INTEGER;X INTEGER;Y INTEGER;PLCCtrl_ID INTEGER;RotateAngel DOUBLE;Scale DOUBLE"},
    {"chiller_model",
     "ChillerModelID INTEGER PRIMARY KEY;ChillerModelName char(50,0);ChillerID INTEGER;Type INTEGER;"
     "Model_Gen_Time char(50,0);Model_Param char(4096,0)"},
    {"pump_model",
     "PumpModelID INTEGER PRIMARY KEY;PumpModelName char(100,0);PumpID INTEGER;Type INTEGER;"
     "Model_Gen_Time char(100,0);Model_Param char(4096,0)"},
    {"coolingtower_model",
     "CoolingTowerModelID INTEGER PRIMARY KEY;CoolingTowerModelName char(100,0);CoolingTowerID INTEGER;"
     "Type INTEGER;Model_Gen_Time char(100,0);Model_Param char(4096,0)"},
    {"waternet_model",
     "model_id INTEGER PRIMARY KEY;model_name char(100,0);Type INTEGER;Model_Gen_Time char(100,0);"
     "Model_Param char(4096,0)"},
    {"watersoil_model",
     "WaterSoilModelID INTEGER PRIMARY KEY;WaterSoilModelName char(50,0);WaterSoilID INTEGER;Type INTEGER;"
     "Model_Gen_Time char(50,0);Model_Param char(4096,0)"},
    {"chillerlib",
     "ChillerID INTEGER PRIMARY KEY;ModelName char(50,0);Brand char(30,0);Type INTEGER;Refrig INTEGER;"
     "Motor_Start_Type INTEGER;Rating_CoolingCap DOUBLE;Rating_HeatCap DOUBLE;Rating_Flow_Cond DOUBLE;"
     "Rating_Flow_Evap DOUBLE;Rating_COP DOUBLE;Rating_LEWT DOUBLE;Rating_ECWT DOUBLE;Surge_Param1 DOUBLE;"
     "Surge_Param2 DOUBLE;Surge_Param3 DOUBLE;Surge_Param4 DOUBLE;Rating_DP_Evap DOUBLE;Rating_DP_Cond DOUBLE"},
    {"pumplib",
     "PumpID INTEGER PRIMARY KEY;ModelName char(50,0);Brand char(30,0);Type INTEGER;Rating_RPM INTEGER;"
     "Rating_Flow DOUBLE;Rating_Head DOUBLE;Rating_Power DOUBLE"},
    {"coolingtowerlib",
     "CoolingTowerID INTEGER PRIMARY KEY;CoolingTowerModelName char(50,0);Brand char(30,0);Type INTEGER;"
     "Rating_Air_Flow INTEGER;Rating_Water_Flow DOUBLE;Rating_TWB_Air DOUBLE;Rating_T_water_in DOUBLE;"
     "Rating_T_water_out DOUBLE;Power DOUBLE;FansCount DOUBLE"},
    {"hxlib",
     "HxID INTEGER PRIMARY KEY;HxType INTEGER;HxDP1 DOUBLE;HxDP2 DOUBLE;Tin1 DOUBLE;Tin2 DOUBLE;Tout1 DOUBLE;"
     "Tout2 DOUBLE;HxQ DOUBLE"},
    {"pipelib", "PipeID INTEGER PRIMARY KEY;Diameter DOUBLE;Material INTEGER"},
    {"cornerlib", "CornerID INTEGER PRIMARY KEY;CornerType INTEGER;CornerS DOUBLE"},
    {"terminallib", "Terminal_ID INTEGER PRIMARY KEY;Terminal_Type INTEGER"},
    {"valvelib", "ValveID INTEGER PRIMARY KEY;ValveType INTEGER;Valves DOUBLE"},
    {"tanklib",
     "tankid INTEGER PRIMARY KEY;type INTEGER;brand char(30,0);volumn DOUBLE;capacity DOUBLE;modelname char(128,0)"},
    {"watersoillib",
     "WaterSoilID INTEGER PRIMARY KEY;Name char(50,0);Brand char(30,0);Type INTEGER;GroutDensity DOUBLE;"
     "GroutSpecificHeat DOUBLE;GroutThermalConductivity DOUBLE;GroundThermalConductivity DOUBLE;"
     "GroundDensity DOUBLE;GroundSpecificHeat DOUBLE;BoreholeType INTEGER;FluidSpecificHeat DOUBLE;"
     "BoreholeDepth DOUBLE;BoreholeRadius DOUBLE;RowCount INTEGER;ColumnCount INTEGER;RowSpace DOUBLE;"
     "ColumnSpace DOUBLE;UTubeShanks DOUBLE;UPipeOuterRadius DOUBLE;UPipeInterRadius DOUBLE;"
     "ConvectiveHeatTransferCoefficient DOUBLE;PipeThermalConductivity DOUBLE;FlowRate DOUBLE"},
    {"chiller_plant_room_load_define",
     "Time_ char(50, 0) PRIMARY KEY;CoolingLoad DOUBLE;HeatingLoad DOUBLE;Total_Flow DOUBLE;"
     "Total_T_Supply DOUBLE;Total_T_Return DOUBLE;OF_CPR_ID INTEGER;Tdry DOUBLE;Twet DOUBLE;"
     "electricprice DOUBLE;defaut1 DOUBLE;coolingload1 DOUBLE;coolingload2 DOUBLE;coolingload3 DOUBLE;"
     "coolingload4 DOUBLE"},
};

// "Create TABLE MAIN.[name]([col] type,[col] type…)", the last statement ending with ';'.
std::string CreateTableSql(const TableDefinition& table, bool last) {
  std::string sql = "Create TABLE MAIN.[";
  sql += table.name;
  sql += "](";
  std::string_view rest = table.columns;
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t blank = entry.find(' ');
    if (!first) sql += ',';
    first = false;
    sql += '[';
    sql += entry.substr(0, blank);
    sql += ']';
    sql += entry.substr(blank);
  }
  sql += ')';
  if (last) sql += ';';
  return sql;
}

void PrintFailure(const wchar_t* format, int code, const char* reason) {
  const std::wstring wideReason = platform::text::Utf8ToWide(reason ? reason : "");
  platform::console::Write(platform::text::FormatW(format, code, wideReason.c_str()));
}

}  // namespace

bool HasPlainFileMarker(const std::string& path) {
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(kPlainFileMarker) != std::string::npos;
}

CSqliteAcess::CSqliteAcess(const std::string& path, const std::string& key) {
  // Text conversions here never depend on the C library's locale (code page 936 goes through
  // platform::text), so the process-wide character-type locale is only noted, not switched: a
  // switch would race with every other thread of the process.
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) m_savedLocale = current;
  const bool plainFile = HasPlainFileMarker(path);
  OpenDataBase(path, plainFile ? std::string() : key);
}

CSqliteAcess::CSqliteAcess(DeferOpen) {
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) m_savedLocale = current;
}

CSqliteAcess::~CSqliteAcess() { CloseDataBase(); }

int CSqliteAcess::OpenDataBase(const std::string& path, const std::string& key) {
  CloseDataBase();
  // Paths are taken whole; Linux paths may be longer than the 259 bytes of the Windows form.
  const int opened = sqlite3_open(path.c_str(), &m_db);
  if (opened != SQLITE_OK) {
    const char* message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(opened);
    platform::console::WriteErrorNarrow(std::string("Could not open database: ") + (message ? message : ""));
  } else {
    // A key on a connection that did not open has nothing to decrypt, so it is applied only here.
    if (!key.empty()) sqlite3_key(m_db, key.data(), static_cast<int>(key.size()));
    m_open = true;
  }
  return 0;
}

int CSqliteAcess::CloseDataBase() {
  SqlFinalize();
  if (m_db) {
    // _v2 so that statements a caller prepared on GetDB() do not keep the file open for ever.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
  return 0;
}

int CSqliteAcess::SetBusyTimeout(int ms) { return m_db ? sqlite3_busy_timeout(m_db, ms) : SQLITE_MISUSE; }

std::string CSqliteAcess::GetLastErrorText() const {
  if (!m_db) return "not open";
  const char* message = sqlite3_errmsg(m_db);
  return message ? message : "";
}

int CSqliteAcess::SqlExe(const std::string& sql) {
  if (!m_db) return SQLITE_MISUSE;
  char* message = nullptr;
  const int code = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    PrintFailure(L"Execute sql failed with error code:% d, wrong reasons%ls\n", code,
                 message ? message : sqlite3_errmsg(m_db));
  }
  sqlite3_free(message);
  return code;
}

int CSqliteAcess::BeginTransaction() {
  return m_db ? sqlite3_exec(m_db, "BEGIN;", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

int CSqliteAcess::CommitTransaction() {
  return m_db ? sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

int CSqliteAcess::RollbackTransaction() {
  return m_db ? sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

int CSqliteAcess::SqlQuery(const std::string& sql) {
  // A replaced statement would otherwise stay allocated and keep the connection from closing.
  SqlFinalize();
  if (!m_db) return SQLITE_MISUSE;
  return sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr);
}

int CSqliteAcess::SqlStep() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }

int CSqliteAcess::SqlFinalize() {
  if (!m_stmt) return SQLITE_OK;
  const int code = sqlite3_finalize(m_stmt);
  m_stmt = nullptr;
  return code;
}

int CSqliteAcess::SqlBind_Blob(const void* bytes, int index, int byteCount) {
  return m_stmt ? sqlite3_bind_blob(m_stmt, index, bytes, byteCount, SQLITE_STATIC) : SQLITE_MISUSE;
}

int CSqliteAcess::SqlBind_Text(const std::string& text, int index) {
  return m_stmt ? sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
                : SQLITE_MISUSE;
}

int CSqliteAcess::getColumn_Count() const { return m_stmt ? sqlite3_column_count(m_stmt) : 0; }

int CSqliteAcess::getColumn_Int(int column) const { return m_stmt ? sqlite3_column_int(m_stmt, column) : 0; }

double CSqliteAcess::getColumn_Double(int column) const {
  return m_stmt ? sqlite3_column_double(m_stmt, column) : 0.0;
}

const char* CSqliteAcess::getColumn_Text(int column) const {
  return m_stmt ? reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column)) : nullptr;
}

const void* CSqliteAcess::getColumn_Blob(int column) const {
  return m_stmt ? sqlite3_column_blob(m_stmt, column) : nullptr;
}

int CSqliteAcess::getColumn_Bytes(int column) const { return m_stmt ? sqlite3_column_bytes(m_stmt, column) : 0; }

bool CSqliteAcess::IsColumnNull(int column) const {
  return !m_stmt || sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

bool CSqliteAcess::GetColumnInteger(int column, int64_t& out) const {
  if (!m_stmt || sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(m_stmt, column);
  return true;
}

int CSqliteAcess::CreateTable(const std::string& /*unused*/) {
  int code = SQLITE_OK;
  const size_t count = sizeof(kPlantTables) / sizeof(kPlantTables[0]);
  for (size_t i = 0; i < count; ++i) {
    const std::string sql = CreateTableSql(kPlantTables[i], i + 1 == count);
    if (!m_db) {
      code = SQLITE_MISUSE;
    } else {
      code = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (code != SQLITE_OK) {
      PrintFailure(L"Create table failed with error code:% d, wrong reasons:%ls\n", code,
                   m_db ? sqlite3_errmsg(m_db) : "not open");
    }
  }
  return code;
}

int CSqliteAcess::InsertRecordToPage(const std::string& pageType, int bgColor1, int bgColor2, int bgImage, int id,
                                     const std::string& name, int showOrder, int /*pageExtra*/, int width,
                                     int height, int groupId, int xPosition, int yPosition) {
  static const std::string sql =
      InsertSql("list_page", {"pagetype", "bgcolor1", "bgcolor2", "bgimg", "id", "name", "showOrder", "width",
                              "hight", "groupid", "xposition", "yposition"});
  return CBoundStatement(m_db, sql)
      .Text(pageType)
      .Int(bgColor1)
      .Int(bgColor2)
      .Int(bgImage)
      .Int(id)
      .Text(name)
      .Int(showOrder)
      .Int(width)
      .Int(height)
      .Int(groupId)
      .Int(xPosition)
      .Int(yPosition)
      .Run();
}

int CSqliteAcess::InsertRecordToProjectConfig(int projectId, const std::string& projectName, int screenWidth,
                                              int screenHeight, int version, const std::string& xupTime) {
  return CBoundStatement(m_db, kInsertProjectConfigSql)
      .Int(projectId)
      .Text(projectName)
      .Int(screenWidth)
      .Int(screenHeight)
      .Int(version)
      .Text(xupTime)
      .Run();
}

int CSqliteAcess::UpdateProjectConfig(int projectId, const std::string& projectName, int screenWidth,
                                      int screenHeight, int version, const std::string& xupTime) {
  return CBoundStatement(m_db,
                         "UPDATE project_config SET ProjectID = ?, ProjectName = ?, ScreenWidth = ?, "
                         "ScreenHeight = ?, Version = ?, XupTime = ?;")
      .Int(projectId)
      .Text(projectName)
      .Int(screenWidth)
      .Int(screenHeight)
      .Int(version)
      .Text(xupTime)
      .Run();
}

int CSqliteAcess::InsertRecordToContainElements(int elementId, const std::string& elementName, int elementType,
                                                int x, int y, int width, int height, const std::string& dataComId,
                                                int layer, int pageId, int rotateAngle, int link,
                                                const std::string& showString, int pictureId, int elementSubType) {
  static const std::string sql =
      InsertSql("page_contain_elements", {"elementid", "elementName", "elementtype", "x", "y", "width", "hight",
                                          "DataComId", "layer", "pageid", "rotateAngle", "link", "showString",
                                          "pictureid", "elementSubType"});
  return CBoundStatement(m_db, sql)
      .Int(elementId)
      .Text(elementName)
      .Int(elementType)
      .Int(x)
      .Int(y)
      .Int(width)
      .Int(height)
      .Text(dataComId)
      .Int(layer)
      .Int(pageId)
      .Int(rotateAngle)
      .Int(link)
      .Text(showString)
      .Int(pictureId)
      .Int(elementSubType)
      .Run();
}

int CSqliteAcess::InsertRecordToEvent(int pageId, int id, const std::string& eventContent,
                                      const std::string& bindContent) {
  static const std::string sql = InsertSql("event", {"pageid", "id", "event_content", "bind_content"});
  return CBoundStatement(m_db, sql).Int(pageId).Int(id).Text(eventContent).Text(bindContent).Run();
}

int CSqliteAcess::InsertRecordToLine(int pageId, int id, int innerColor, int outerColor,
                                     const std::string& pointList, int pipeWidth, int layer) {
  static const std::string sql =
      InsertSql("list_line", {"pageid", "id", "innerColor", "outerColor", "PointList", "pipeWidth", "layer"});
  return CBoundStatement(m_db, sql)
      .Int(pageId)
      .Int(id)
      .Int(innerColor)
      .Int(outerColor)
      .Text(pointList)
      .Int(pipeWidth)
      .Int(layer)
      .Run();
}

int CSqliteAcess::InsertRecordToText(int id, int pageId, const std::string& initialValue, int xPos, int yPos,
                                     int width, int height, int size, int color, const std::string& font,
                                     const std::string& dataComId, int showMode, double transparence,
                                     int borderType, int borderColor, int layer, int align) {
  static const std::string sql =
      InsertSql("list_text", {"id", "pageid", "initialvalue", "xpos", "ypos", "width", "height", "size", "color",
                              "font", "dataComId", "showMode", "transparence", "borderType", "border_color",
                              "layer", "align"});
  return CBoundStatement(m_db, sql)
      .Int(id)
      .Int(pageId)
      .Text(initialValue)
      .Int(xPos)
      .Int(yPos)
      .Int(width)
      .Int(height)
      .Int(size)
      .Int(color)
      .Text(font)
      .Text(dataComId)
      .Int(showMode)
      .Real(RoundToHundredths(transparence))
      .Int(borderType)
      .Int(borderColor)
      .Int(layer)
      .Int(align)
      .Run();
}

int CSqliteAcess::InsertRecordToGraphics(int id, int pageId, int type, int lineColor, int lineStyle, int lineWidth,
                                         int fillColor, const std::string& pointList, int forwardPageId,
                                         double transparence, int textBorder, int layer) {
  static const std::string sql =
      InsertSql("list_graphic", {"id", "pageid", "type", "linecolor", "linestyle", "linewidth", "fillcolor",
                                 "pointlist", "forwardpageid", "transparence", "textbordet", "layer"});
  return CBoundStatement(m_db, sql)
      .Int(id)
      .Int(pageId)
      .Int(type)
      .Int(lineColor)
      .Int(lineStyle)
      .Int(lineWidth)
      .Int(fillColor)
      .Text(pointList)
      .Int(forwardPageId)
      .Real(RoundToHundredths(transparence))
      .Int(textBorder)
      .Int(layer)
      .Run();
}

int CSqliteAcess::InsertRecordToOPCPoint(int id, int type, const std::string& name, const std::string& sourceType,
                                         int readWrite, const std::string& description, const std::string& unit,
                                         double high, double highHigh, double low, double lowLow,
                                         const std::array<std::string, kOpcPointTextCount>& params, int param16,
                                         int param17, int param18) {
  // Param12 … Param14 have no writer here; the tools that own them fill them.
  constexpr size_t kLastContiguousParam = 11;
  constexpr size_t kParam15 = 14;
  static const std::string sql = [] {
    std::vector<std::string> columns = {"id",   "type", "name",     "SourceType", "R_W", "ch_description",
                                        "unit", "high", "highhigh", "low",        "lowlow"};
    for (const std::string& column : ParamColumns(1, kLastContiguousParam)) columns.push_back(column);
    for (const std::string& column : ParamColumns(15, 18)) columns.push_back(column);
    return InsertSql("list_point", columns);
  }();
  CBoundStatement statement(m_db, sql);
  statement.Int(id).Int(type).Text(name).Text(sourceType).Int(readWrite).Text(description).Text(unit);
  statement.Real(high).Real(highHigh).Real(low).Real(lowLow);
  for (size_t i = 0; i < kLastContiguousParam; ++i) statement.Text(params[i]);
  statement.Text(params[kParam15]).Int(param16).Int(param17).Int(param18);
  return statement.Run();
}

int CSqliteAcess::InsertRecordToLogicPoint(int type, const std::array<std::string, kLogicPointTextCount>& texts) {
  static const std::string sql = [] {
    std::vector<std::string> columns = {"type", "name", "SubType"};
    for (const std::string& column : ParamColumns(1, 30)) columns.push_back(column);
    columns.push_back("ch_description");
    return InsertSql("list_point", columns);
  }();
  CBoundStatement statement(m_db, sql);
  statement.Int(type);
  for (const std::string& text : texts) statement.Text(text);
  return statement.Run();
}

int CSqliteAcess::InsertRecordToAlarmPoint(int type, const std::array<std::string, kAlarmPointTextCount>& texts) {
  static const std::string sql = [] {
    std::vector<std::string> columns = {"type", "name", "SubType"};
    for (const std::string& column : ParamColumns(1, 20)) columns.push_back(column);
    columns.push_back("ch_description");
    return InsertSql("list_point", columns);
  }();
  CBoundStatement statement(m_db, sql);
  statement.Int(type);
  for (const std::string& text : texts) statement.Text(text);
  return statement.Run();
}

int CSqliteAcess::InsertRecordToPageGroup(int id, const std::string& name) {
  return CBoundStatement(m_db, "INSERT INTO list_pagegroup (id, name) VALUES (?, ?);").Int(id).Text(name).Run();
}

int CSqliteAcess::InsertRecordToListDashBoard(int pageId, int id, const std::string& pointName) {
  return CBoundStatement(m_db, "INSERT INTO list_dashboard (pageid, id, pointname) VALUES (?, ?, ?);")
      .Int(pageId)
      .Int(id)
      .Text(pointName)
      .Run();
}

int CSqliteAcess::InsertRecordToLibAnimation(int id, const std::string& name, const std::string& animationList) {
  return CBoundStatement(m_db, "INSERT INTO lib_animation (id, name, animationlist) VALUES (?, ?, ?);")
      .Int(id)
      .Text(name)
      .Text(animationList)
      .Run();
}

int CSqliteAcess::InsertRecordIntoLibImage(int id, const std::string& name, const std::string& specy,
                                           const void* image, const std::string& fileType,
                                           const std::string& remark, int isSystemImage, int imageBytes) {
  return InsertImage("lib_image", id, name, specy, image, fileType, remark, isSystemImage, imageBytes);
}

int CSqliteAcess::InsertRecordIntoLibImageAnimation(int id, const std::string& name, const std::string& specy,
                                                    const void* image, const std::string& fileType,
                                                    const std::string& remark, int isSystemImage, int imageBytes) {
  return InsertImage("lib_image_animation", id, name, specy, image, fileType, remark, isSystemImage, imageBytes);
}

int CSqliteAcess::InsertImage(const char* table, int id, const std::string& name, const std::string& specy,
                              const void* image, const std::string& fileType, const std::string& remark,
                              int isSystemImage, int imageBytes) {
  const std::string sql =
      InsertSql(table, {"ID", "name", "specy", "imagebinary", "filetype", "remark", "issystemimage"});
  if (SqlQuery(sql) != SQLITE_OK) {
    SqlFinalize();
    return SQLITE_OK;
  }
  constexpr int kImageParameter = 4;
  sqlite3_bind_int(m_stmt, 1, id);
  sqlite3_bind_text(m_stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  sqlite3_bind_text(m_stmt, 3, specy.data(), static_cast<int>(specy.size()), SQLITE_STATIC);
  SqlBind_Blob(image, kImageParameter, imageBytes);
  sqlite3_bind_text(m_stmt, 5, fileType.data(), static_cast<int>(fileType.size()), SQLITE_STATIC);
  sqlite3_bind_text(m_stmt, 6, remark.data(), static_cast<int>(remark.size()), SQLITE_STATIC);
  sqlite3_bind_int(m_stmt, 7, isSystemImage);
  SqlStep();
  return SqlFinalize();
}

int CSqliteAcess::DeleteAll(const char* table) {
  if (!m_db) return SQLITE_MISUSE;
  const std::string sql = std::string("DELETE FROM ") + table + ";";
  return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
}

int CSqliteAcess::DeleteAllPageData() { return DeleteAll("list_page"); }
int CSqliteAcess::DeleteAllContainElements() { return DeleteAll("page_contain_elements"); }
int CSqliteAcess::DeleteProjectConfigData() { return DeleteAll("project_config"); }
int CSqliteAcess::DeleteAllEventData() { return DeleteAll("event"); }
int CSqliteAcess::DeleteAllLineData() { return DeleteAll("list_line"); }
int CSqliteAcess::DeleteAllTextData() { return DeleteAll("list_text"); }
int CSqliteAcess::DeleteAllGraphics() { return DeleteAll("list_graphic"); }
int CSqliteAcess::DeleteAllPoint() { return DeleteAll("list_point"); }
int CSqliteAcess::DeleteAllGroupData() { return DeleteAll("list_pagegroup"); }
int CSqliteAcess::DeleteAllDashBoardData() { return DeleteAll("list_dashboard"); }

int CSqliteAcess::DeleteAllUsefulTables() {
  int code = SQLITE_OK;
  for (const char* table : {"list_pagegroup", "list_page", "page_contain_elements", "event", "list_line",
                            "list_text", "list_graphic", "list_point", "list_dashboard"}) {
    code = DeleteAll(table);
  }
  return code;
}
