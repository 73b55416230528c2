#pragma once
// The host of one strategy of the store: loads its library, owns the strategy object and its input
// and output bindings, and performs acts. Load, unload, free, act, the act log lines and binding
// rebuilds are serialised by the re-entrant strategy lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logicengine/plugin/logic_data_access.h"
#include "logicengine/plugin/logic_parameter.h"
#include "logicengine/plugin/logic_sdk.h"
#include "logicengine/plugin/plugin_policy.h"

namespace qorlogic {

class CDLLObject;

// Marks a call into the host's strategy on the calling thread for as long as it lives: the host
// counts it (IsInCall), and a fatal signal on this thread meanwhile is reported with the strategy's
// and library's names (see CurrentStrategyCall). Scopes nest; each restores the one before.
class CStrategyCall {
 public:
  explicit CStrategyCall(CDLLObject& host);
  ~CStrategyCall();
  CStrategyCall(const CStrategyCall&) = delete;
  CStrategyCall& operator=(const CStrategyCall&) = delete;

  // UTF-8 strategy name and library path; "strategy <name> (library <path>)" in UTF-8 and in code
  // page 936.
  const std::string& NameUtf8() const { return m_name; }
  const std::string& LibraryUtf8() const { return m_library; }
  const std::string& Description() const { return m_context; }
  const std::string& DescriptionCp936() const { return m_descriptionCp936; }
  // When the call began (steady milliseconds).
  int64_t StartMs() const { return m_startMs; }
  // The host's fingerprint when the call began (see CDLLObject::SetFingerprint).
  const std::string& FingerprintUtf8() const { return m_fingerprint; }
  // Unique within the process; the calling thread; the host.
  uint64_t Id() const { return m_id; }
  std::thread::id Thread() const { return m_thread; }
  const CDLLObject& Host() const { return m_host; }

 private:
  CDLLObject& m_host;
  std::string m_name;
  std::string m_library;
  std::string m_context;  // the description, also the crash dump's context
  std::string m_descriptionCp936;
  int64_t m_startMs;
  std::string m_fingerprint;
  uint64_t m_id;
  std::thread::id m_thread;
  const CStrategyCall* m_outer;
  const char* m_outerContext;
};

// The innermost strategy call of the calling thread; null outside any. Safe to read in a signal
// handler of that thread.
const CStrategyCall* CurrentStrategyCall();
// A strategy call in progress: its start (steady milliseconds) and its UTF-8 texts.
struct StrategyCallInfo {
  int64_t startMs = 0;
  std::string name;
  std::string library;
  std::string description;  // "strategy <name> (library <path>)"
  uint64_t id = 0;           // unique within the process
  std::thread::id thread;    // the calling thread
  const CDLLObject* host = nullptr;
};
// The strategy call of any thread that has run longest (outermost calls only); none when no call is
// in progress.
std::optional<StrategyCallInfo> OldestStrategyCall();
// Every outermost strategy call in progress, of every thread.
std::vector<StrategyCallInfo> StrategyCallsInProgress();
// The outermost strategy call in progress on that thread; none when it is in no call.
std::optional<StrategyCallInfo> StrategyCallOfThread(std::thread::id thread);

class CDLLObject {
 public:
  explicit CDLLObject(CLogicDataAccess* access);  // access not owned, may be null
  virtual ~CDLLObject();
  CDLLObject(const CDLLObject&) = delete;
  CDLLObject& operator=(const CDLLObject&) = delete;

  // Loads the library (checked by the load policy) and makes the strategy object.
  bool Load(const std::wstring& path);
  // Exit, destroy, free; then clears the row data (thread, file name and data access stay) and
  // deletes every binding. Always true.
  bool Unload();
  // Exit, destroy, free; the row data and bindings stay. Always true.
  bool FreeDll();
  // One act; false only when the strategy threw out of its act.
  bool ActOnce(int count);
  bool SetInputValues();
  bool GetOutputValues();
  void LogActOnce(bool begin, int count);
  // Change events: replace one binding's value, or the binding itself when the type changes.
  bool BuildInputParameters(const std::wstring& name, const std::wstring& value, const std::wstring& type);
  bool BuildOutputParameters(const std::wstring& name, const std::wstring& value, const std::wstring& type);
  int FindInputParameter(const std::wstring& name) const;
  int FindOutputParameter(const std::wstring& name) const;
  void ClearParameters();

  // Bindings are owned by the host from here on.
  void AddInputParameter(CLogicParameter* parameter);
  void AddOutputParameter(CLogicParameter* parameter);
  const std::vector<CLogicParameter*>& GetInputParameters() const { return m_inputs; }
  const std::vector<CLogicParameter*>& GetOutputParameters() const { return m_outputs; }

  const std::wstring& GetDllName() const { return m_name; }
  void SetDllName(const std::wstring& name) { m_name = name; }
  std::wstring GetAuthor() const { return m_author; }
  void SetAuthor(const std::wstring& author) { m_author = author; }
  std::wstring GetDescription() const { return m_description; }
  std::wstring GetImportTime() const { return m_importTime; }
  void SetImportTime(const std::wstring& time) { m_importTime = time; }
  std::wstring GetDllPath() const { return m_dllPath; }
  // The store sets the path of the library it wrote out.
  void SetDllPath(const std::wstring& path) { m_dllPath = path; }
  std::wstring GetThreadName() const { return m_threadName; }
  void SetThreadName(const std::wstring& name) { m_threadName = name; }
  std::wstring GetFileName() const { return m_fileName; }
  void SetFileName(const std::wstring& name) { m_fileName = name; }
  CLogicBase* GetLogic() const { return m_logic; }
  CLogicDataAccess* GetDataAccess() const { return m_access; }
  std::recursive_timed_mutex& GetLock() { return m_lock; }
  // Whether a call into the strategy is in progress on some thread.
  bool IsInCall() const { return m_callsInProgress.load() > 0; }

  // A text that changes with the strategy's library or parameters, set by the store before the
  // load; a fatal signal inside a call marks the strategy with it (see strategy_fault.h).
  void SetFingerprint(std::string fingerprint) { m_fingerprint = std::move(fingerprint); }
  const std::string& GetFingerprint() const { return m_fingerprint; }
  // A blocked strategy is neither loaded at start nor acted by its pipeline (it ended the process
  // before with the same library and parameters).
  void SetBlocked(bool blocked) { m_blocked = blocked; }
  bool IsBlocked() const { return m_blocked; }

  // The load policy of this host (the process default at construction).
  void SetLoadPolicy(const CPluginPolicy& policy) { m_policy = policy; }

  // A version text as a number: the first character dropped, the rest read as a decimal (0 if none).
  static double ReadInterfaceVersion(const std::wstring& text);
  // The same before an act: only an upper-case 'V' is dropped.
  static double ReadActVersion(const std::wstring& text);

  // Row data written directly by the store.
  std::wstring m_version;
  std::wstring m_description;
  double m_period = 0.0;
  unsigned char m_status = 1;

 private:
  void DestroyLogic();
  // Null on failure, with the reason (the loader's own text where it has one).
  void* OpenLibrary(const std::string& file, std::string& reason);
  // Runs one strategy call; a throw is logged as the strategy's system exception and fails the call.
  template <class F>
  bool Guarded(F&& call);
  void ReportException(const std::string& message);

  CLogicBase* m_logic = nullptr;
  void* m_module = nullptr;
  std::wstring m_name;
  std::wstring m_importTime;
  std::wstring m_author;
  std::wstring m_dllPath;
  std::wstring m_threadName;
  std::wstring m_fileName;
  CLogicDataAccess* m_access;
  std::vector<CLogicParameter*> m_inputs;
  std::vector<CLogicParameter*> m_outputs;
  std::recursive_timed_mutex m_lock;
  CPluginPolicy m_policy;
  std::atomic<int> m_callsInProgress{0};
  std::string m_fingerprint;
  std::atomic<bool> m_blocked{false};

  friend class CStrategyCall;
};

}  // namespace qorlogic
