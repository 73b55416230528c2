#pragma once
// The strategy store of the project file and the assembly of logic threads. The store reads the rows
// of list_dllstore that belong to this process into strategy hosts, writes each library out into
// importdll/ beside the program and loads it, hands out the parameter rows of list_paramterConfig,
// builds the logic threads with their bindings and pipelines, carries out the change events of the
// supervision loop (new library, period, binding, reload) and starts the schedule worker of the main
// process. Every operation opens the project file anew and closes it before returning; the store
// takes no lock (it runs on the start-up and supervision thread).
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/plugin/dll_object.h"

namespace qorlogic {

class CZAFTDataAccess;
class ScheduleCalendar;

class CLogicManager {
 public:
  // One parameter row: positions 0 to 3 (inputs), then column 6 for outputs; NULL as "".
  using ParameterRows = std::vector<std::vector<std::wstring>>;

  CLogicManager(std::wstring projectPath, void* context, std::vector<std::wstring> prefixes,
                std::vector<std::wstring> excludedPrefixes);
  // Frees the lists; deletes nothing they point to (UnloadAll does).
  ~CLogicManager();
  CLogicManager(const CLogicManager&) = delete;
  CLogicManager& operator=(const CLogicManager&) = delete;

  // ---- strategy store

  // Appends one host per selected row (store order) and writes the libraries out.
  bool ReadDLLfromDB(const std::wstring& projectPath);
  // Loads every host in order; false at the first that fails (the rest stay unloaded). A blocked
  // host is left unloaded.
  bool LoadDllDetails();
  // 16 hex digits that change when the host's library file (as written out) or its parameter rows
  // in list_paramterConfig change; empty when the library cannot be read.
  std::string Fingerprint(const CDLLObject& host);
  // Sets the fingerprint of every host (the parameter table read once).
  void SetFingerprints();
  bool GetInputParameterfromDB(ParameterRows& rows, const std::wstring& dllName);
  bool GetOutputParameterfromDB(ParameterRows& rows, const std::wstring& dllName);
  // Refreshes the host from its row and writes its library out again.
  bool ReadDllByName(const std::wstring& projectPath, CDLLObject* host);
  // Writes one library to importdll/<dllName> (through a temporary file renamed over the target)
  // and sets the host's file path. A name that is no plain file name is refused.
  bool SaveMemToFile(const void* content, CDLLObject* host, int size, const std::wstring& dllName);
  std::wstring ReadLocalConfig(const std::wstring& name);
  // Stores a library file as the host's row. False when the file cannot be read or not stored.
  bool ImportDllFile(CDLLObject* host, const std::wstring& path);
  // Replaces the host's row by one with the content and the host's texts (one transaction). False
  // when the project file is not open or a statement or the commit failed (the old row stays).
  bool ImportDll(CDLLObject* host, const void* content, int size);
  // New period (six significant digits) and runstatus 0 in the row. True.
  bool UpdateDllSetting(const std::wstring& dllName, double period);
  // New value and type of one parameter row (direction 0 input, 1 output).
  bool UpdateParameter(int direction, const std::wstring& dllName, const std::wstring& parameterName,
                       const std::wstring& value, const std::wstring& type);
  // Reloads every strategy made from the library file name, from the store.
  bool ReloadLogic(const std::wstring& fileName);
  // Replaces the library of every strategy made from the file name (imported first when save is set).
  bool UpdateLogicDll(const std::wstring& fileName, const std::wstring& newLibraryPath, bool save);
  CDLLObject* FindDllByName(const std::wstring& dllName);
  // Appends every host whose file name equals the text. True.
  bool FindDllsByFileName(const std::wstring& fileName, std::vector<CDLLObject*>& list);
  // Main process: creates and starts the schedule worker with the system time definitions of
  // local_config "system_time_define" (once).
  void StartSystemSchedule();
  // One line of log/<base name>_err_Y_MM_DD.log (console only in console-only mode).
  void WriteErrorLog(const std::wstring& text);
  // Unloads and deletes hosts and threads (threads must be stopped), stops and deletes the worker.
  bool UnloadAll();

  // ---- thread and pipeline assembly

  bool InitRelationships();
  bool LoadDllThreadRelationship(CLogicDllThread* thread);
  CLogicDllThread* FindThreadByName(const std::wstring& name);
  bool SetLogicPeriod(CDLLObject* host, double period);

  // ---- the parser's use

  // Loads every host named exactly so from its file path (made object kept in the host). False only
  // for an empty store.
  bool InitLogicDllByName(const std::wstring& name);
  // The parser's mode: no error log; the extraction failures are printed on the console and the
  // other error-log lines of the row readers are dropped.
  void SetConsoleOnly(bool on) { m_consoleOnly = on; }

  // ---- members

  void SetDataAccess(CZAFTDataAccess* access) { m_access = access; }
  CZAFTDataAccess* GetDataAccess() const { return m_access; }
  const std::wstring& GetProjectPath() const { return m_projectPath; }
  void* GetContext() const { return m_context; }
  std::vector<CDLLObject*>& GetDlls() { return m_dlls; }
  std::vector<CLogicDllThread*>& GetThreads() { return m_threads; }
  ScheduleCalendar* GetScheduleCalendar() const { return m_schedule; }
  const std::vector<std::wstring>& GetPrefixes() const { return m_prefixes; }
  const std::vector<std::wstring>& GetExcludedPrefixes() const { return m_excludedPrefixes; }

 private:
  // The parameter rows of each direction (input, output) as texts, by store name; of one strategy
  // when a name is given.
  using ParameterLines = std::array<std::vector<std::string>, 2>;
  std::map<std::wstring, ParameterLines> ReadParameterLines(const std::wstring* dllName);
  static std::string Fingerprint(const CDLLObject& host, const ParameterLines& parameters);
  bool ReadParameterRows(ParameterRows& rows, const std::wstring& dllName, int direction);
  void Report(const std::wstring& text);  // error log, or console in console-only mode

  std::wstring m_projectPath;
  std::wstring m_baseName;
  std::vector<CDLLObject*> m_dlls;           // owned (deleted by UnloadAll)
  std::vector<CLogicDllThread*> m_threads;   // owned (deleted by UnloadAll)
  CZAFTDataAccess* m_access = nullptr;       // not owned
  ScheduleCalendar* m_schedule = nullptr;    // owned
  std::vector<std::wstring> m_prefixes;
  std::vector<std::wstring> m_excludedPrefixes;
  void* m_context;
  bool m_consoleOnly = false;
};

}  // namespace qorlogic
