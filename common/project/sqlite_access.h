#pragma once
// Access to one SQLite file through SQLCipher: the project file (qordb.4db plain, every other
// project file encrypted with the project-file key) and the foreign SQLite files of the SQLite point
// source. One object serves one thread for one piece of work; callers create a local object and let
// it go out of scope. The key is never logged or printed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Whether path names a plain (unencrypted) project file: "4db" anywhere in it, in any letter case.
bool HasPlainFileMarker(const std::string& path);

class CSqliteAcess {
 public:
  // Texts the list_point writers take, in column order.
  static constexpr std::size_t kOpcPointTextCount = 15;    // Param1 … Param15
  static constexpr std::size_t kLogicPointTextCount = 33;  // name, SubType, Param1 … Param30, ch_description
  static constexpr std::size_t kAlarmPointTextCount = 23;  // name, SubType, Param1 … Param20, ch_description

  // Opens path (UTF-8; created by SQLite when missing, so callers check existence first). A path
  // containing "4db" anywhere (any letter case) is a plain SQLite file and is opened without the
  // key; any other path gets the key when it is not empty. A failed open prints "Could not open database: …" on the
  // error stream and leaves GetOpenState() false.
  CSqliteAcess(const std::string& path, const std::string& key);
  // Finalises a statement still prepared and closes the connection.
  ~CSqliteAcess();
  CSqliteAcess(const CSqliteAcess&) = delete;
  CSqliteAcess& operator=(const CSqliteAcess&) = delete;

  // Closes an open connection, opens path and applies key when it is not empty (the "4db" rule is
  // the constructor's, not this function's). Sets the open flag on success. Always 0.
  int OpenDataBase(const std::string& path, const std::string& key);
  // Closes the connection; the open flag keeps its value. Always 0.
  int CloseDataBase();
  // How long a statement waits for a lock that another connection or program holds before it fails
  // as busy (SQLite's result code; SQLITE_MISUSE without a connection).
  int SetBusyTimeout(int ms);
  // True once an open has succeeded on this object (never cleared again).
  bool GetOpenState() const { return m_open; }
  // The raw connection and current statement, for callers that use the SQLite interface directly;
  // both stay owned by this object.
  sqlite3* GetDB() const { return m_db; }
  sqlite3_stmt* GetDataSet() const { return m_stmt; }
  // Name of the character-type locale in force when the object was made.
  const std::string& GetLocale() const { return m_savedLocale; }
  // SQLite's message for the last failure on the connection ("not open" without one).
  std::string GetLastErrorText() const;

  // ---- statements (each yields SQLite's result code)

  // Runs one or more statements; a failure is printed with its code and SQLite's reason.
  int SqlExe(const std::string& sql);
  int BeginTransaction();
  int CommitTransaction();
  int RollbackTransaction();
  // Prepares sql as the current statement; an earlier statement is finalised first.
  int SqlQuery(const std::string& sql);
  // One step of the current statement: 100 (row) while rows come, 101 (done) at the end.
  int SqlStep();
  int SqlNext() { return SqlStep(); }
  // Finalises the current statement (a second call does nothing and yields 0).
  int SqlFinalize();
  // Binds bytes to parameter index (from 1) of the current statement without copying them: they
  // must stay valid until the statement has stepped.
  int SqlBind_Blob(const void* bytes, int index, int byteCount);
  // Binds a copy of the text (UTF-8) to parameter index (from 1) of the current statement.
  int SqlBind_Text(const std::string& text, int index);

  int getColumn_Count() const;
  // Columns of the current row, index from 0. Text is the cell's bytes with a terminating zero, or
  // null for SQL NULL; it and the blob pointer stay valid until the next step.
  int getColumn_Int(int column) const;
  double getColumn_Double(int column) const;
  const char* getColumn_Text(int column) const;
  const void* getColumn_Blob(int column) const;
  int getColumn_Bytes(int column) const;
  // Whether the cell of the current row is SQL NULL.
  bool IsColumnNull(int column) const;
  // The cell of the current row as a 64-bit integer; false (out untouched) when it holds anything else.
  bool GetColumnInteger(int column, int64_t& out) const;

  // Creates the plant-model tables of a project file; ones that exist already are reported and
  // skipped. The argument is not used. Yields the code of the last statement.
  int CreateTable(const std::string& unused);

  // ---- writers: one statement each; texts (narrow, stored byte for byte) and integers are bound
  // as parameters. Each yields 0 (SQLITE_OK) when the row was written, else SQLite's error code.

  // pageExtra is taken for the callers' sake and has no column of its own.
  int InsertRecordToPage(const std::string& pageType, int bgColor1, int bgColor2, int bgImage, int id,
                         const std::string& name, int showOrder, int pageExtra, int width, int height,
                         int groupId, int xPosition, int yPosition);
  // Also fills HostIP "localhost", RealTimeDBName "zaftdata", UserName "root" and port 3306.
  int InsertRecordToProjectConfig(int projectId, const std::string& projectName, int screenWidth,
                                  int screenHeight, int version, const std::string& xupTime);
  // Sets the six columns in every row of project_config.
  int UpdateProjectConfig(int projectId, const std::string& projectName, int screenWidth, int screenHeight,
                          int version, const std::string& xupTime);
  int InsertRecordToContainElements(int elementId, const std::string& elementName, int elementType, int x, int y,
                                    int width, int height, const std::string& dataComId, int layer, int pageId,
                                    int rotateAngle, int link, const std::string& showString, int pictureId,
                                    int elementSubType);
  int InsertRecordToEvent(int pageId, int id, const std::string& eventContent, const std::string& bindContent);
  int InsertRecordToLine(int pageId, int id, int innerColor, int outerColor, const std::string& pointList,
                         int pipeWidth, int layer);
  // transparence is stored rounded to two decimals.
  int InsertRecordToText(int id, int pageId, const std::string& initialValue, int xPos, int yPos, int width,
                         int height, int size, int color, const std::string& font, const std::string& dataComId,
                         int showMode, double transparence, int borderType, int borderColor, int layer, int align);
  // transparence is stored rounded to two decimals.
  int InsertRecordToGraphics(int id, int pageId, int type, int lineColor, int lineStyle, int lineWidth,
                             int fillColor, const std::string& pointList, int forwardPageId, double transparence,
                             int textBorder, int layer);
  // The four numbers fill high, highhigh, low and lowlow; params[0 … 10] fill Param1 … Param11 and
  // params[14] Param15 (Param12 … Param14 are not written).
  int InsertRecordToOPCPoint(int id, int type, const std::string& name, const std::string& sourceType, int readWrite,
                             const std::string& description, const std::string& unit, double high, double highHigh,
                             double low, double lowLow, const std::array<std::string, kOpcPointTextCount>& params,
                             int param16, int param17, int param18);
  int InsertRecordToLogicPoint(int type, const std::array<std::string, kLogicPointTextCount>& texts);
  int InsertRecordToAlarmPoint(int type, const std::array<std::string, kAlarmPointTextCount>& texts);
  int InsertRecordToPageGroup(int id, const std::string& name);
  int InsertRecordToListDashBoard(int pageId, int id, const std::string& pointName);
  int InsertRecordToLibAnimation(int id, const std::string& name, const std::string& animationList);
  // The image bytes are bound without copying; they must stay valid during the call. The statement
  // is prepared as the current statement and finalised before returning; when it cannot be
  // prepared nothing is written and the result is 0.
  int InsertRecordIntoLibImage(int id, const std::string& name, const std::string& specy, const void* image,
                               const std::string& fileType, const std::string& remark, int isSystemImage,
                               int imageBytes);
  int InsertRecordIntoLibImageAnimation(int id, const std::string& name, const std::string& specy,
                                        const void* image, const std::string& fileType, const std::string& remark,
                                        int isSystemImage, int imageBytes);

  // ---- deleters: each empties one table and yields the code

  int DeleteAllPageData();
  int DeleteAllContainElements();
  int DeleteProjectConfigData();
  int DeleteAllEventData();
  int DeleteAllLineData();
  int DeleteAllTextData();
  int DeleteAllGraphics();
  int DeleteAllPoint();
  int DeleteAllGroupData();
  int DeleteAllDashBoardData();
  // Empties the nine display and point tables in a fixed order; yields the code of the last.
  int DeleteAllUsefulTables();

 protected:
  // For editions that check the file before opening it: notes the locale and opens nothing.
  struct DeferOpen {};
  explicit CSqliteAcess(DeferOpen);

 private:
  int InsertImage(const char* table, int id, const std::string& name, const std::string& specy, const void* image,
                  const std::string& fileType, const std::string& remark, int isSystemImage, int imageBytes);
  int DeleteAll(const char* table);

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  bool m_open = false;
  std::string m_savedLocale;
};
