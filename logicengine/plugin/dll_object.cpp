/*
 * Runs a strategy that lives in a shared library: opens the library, has it make its object, feeds
 * that object its inputs, lets it act and carries changed outputs to their bindings. Guarded turns
 * a throw from the strategy into a log line and a false result, and opens a CStrategyCall that
 * names the strategy to crash reports and to watchdogs on other threads. The object's code is in
 * the library, so DestroyLogic deletes the object before it closes the library. A binding's
 * position in its list is the index passed to the strategy, so the order of adding counts.
 */
#include "logicengine/plugin/dll_object.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <vector>

#include "platform/console/console.h"
#include "platform/crash/crash.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

namespace fs = std::filesystem;
using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

constexpr int64_t kSlowLoadMs = 10000;
// In bytes of the UTF-8 message, cut before it is widened.
constexpr size_t kMaxExceptionText = 1024;
// RTLD_NOW makes a missing symbol fail the open, with a reason to log, not a later call in the
// middle of an act. RTLD_LOCAL keeps one strategy's symbols from resolving those of libraries
// loaded after it.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

void Print(const std::wstring& text) { platform::console::Write(text); }

// A number that is not finite ("NaN", "inf") reads as 0, as text that is no number does.
double ReadDecimal(const std::wstring& text) {
  double value = text.empty() ? 0.0 : std::wcstod(text.c_str(), nullptr);
  return std::isfinite(value) ? value : 0.0;
}

// dlerror gives the latest failure once and then forgets it, so this is called straight after the
// failed dlopen, before any other loader call.
std::string LoaderError() {
  const char* text = ::dlerror();
  return text ? text : "unknown reason";
}

// Folder (mode 0700) for private copies of libraries that are still mapped under their own name.
std::string ReloadFolder() {
  // Made at the first need and shared by all hosts. When mkdtemp fails the name stays empty and is
  // not tried again, so each later second copy is refused too.
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    std::string pattern = (fs::temp_directory_path() / "qorlogic-reload-XXXXXX").string();
    if (::mkdtemp(pattern.data())) folder = pattern;
  });
  return folder;
}

thread_local const CStrategyCall* t_currentCall = nullptr;
// The outermost calls of every thread, for watchdogs.
std::mutex g_callsLock;
// Raw pointers to scopes on other threads' stacks: they may be followed only under g_callsLock, as
// a scope takes itself out under that lock before its members go.
std::vector<const CStrategyCall*> g_outermostCalls;
// Starts at 1, so the 0 of a default StrategyCallInfo matches no real call.
std::atomic<uint64_t> g_nextCallId{1};

}  // namespace

// The description is built from m_name and m_library, so those must stay declared before it. Name
// "abc" and library "/s/abc.so" give "strategy abc (library /s/abc.so)"; with no name it is
// "strategy (library /s/abc.so)". The texts are copies, so a later change of the host's row data
// does not alter a call in progress.
CStrategyCall::CStrategyCall(CDLLObject& host)
    : m_host(host),
      m_name(WideToUtf8(host.m_name)),
      m_library(WideToUtf8(host.m_dllPath)),
      m_context("strategy " + (m_name.empty() ? std::string() : m_name + " ") + "(library " + m_library + ")"),
      m_descriptionCp936(platform::text::WideToCp936(platform::text::Utf8ToWide(m_context))),
      m_startMs(platform::time::TickMs()),
      m_fingerprint(host.m_fingerprint),
      m_id(g_nextCallId++),
      m_thread(std::this_thread::get_id()),
      m_outer(t_currentCall) {
  ++m_host.m_callsInProgress;
  // A nested call is not listed: the outermost one carries the start time that tells how long the
  // thread has been held.
  if (!m_outer) {
    std::lock_guard<std::mutex> lock(g_callsLock);
    g_outermostCalls.push_back(this);
  }
  // Hands over a bare pointer into m_context, so the string must not change while the scope lives;
  // the destructor puts the former context back before the string is freed.
  m_outerContext = platform::crash::SetThreadCrashContext(m_context.c_str());
  t_currentCall = this;
}

CStrategyCall::~CStrategyCall() {
  if (!m_outer) {
    std::lock_guard<std::mutex> lock(g_callsLock);
    std::erase(g_outermostCalls, this);
  }
  t_currentCall = m_outer;
  platform::crash::SetThreadCrashContext(m_outerContext);
  --m_host.m_callsInProgress;
}

const CStrategyCall* CurrentStrategyCall() { return t_currentCall; }

// Copies the texts while the lock is held, since the scope may end as soon as it is released. On
// equal start times the call registered first wins.
std::optional<StrategyCallInfo> OldestStrategyCall() {
  std::lock_guard<std::mutex> lock(g_callsLock);
  const CStrategyCall* oldest = nullptr;
  for (const CStrategyCall* call : g_outermostCalls) {
    if (!oldest || call->StartMs() < oldest->StartMs()) oldest = call;
  }
  if (!oldest) return std::nullopt;
  return StrategyCallInfo{oldest->StartMs(), oldest->NameUtf8(), oldest->LibraryUtf8(), oldest->Description(),
                          oldest->Id(),      oldest->Thread(),   &oldest->Host()};
}

std::vector<StrategyCallInfo> StrategyCallsInProgress() {
  std::lock_guard<std::mutex> lock(g_callsLock);
  std::vector<StrategyCallInfo> calls;
  for (const CStrategyCall* call : g_outermostCalls) {
    calls.push_back(StrategyCallInfo{call->StartMs(), call->NameUtf8(), call->LibraryUtf8(), call->Description(),
                                     call->Id(), call->Thread(), &call->Host()});
  }
  return calls;
}

std::optional<StrategyCallInfo> StrategyCallOfThread(std::thread::id thread) {
  // A thread has at most one outermost call, so the first match is the only one. The list is a
  // private snapshot, which is why its entry can be moved out.
  for (StrategyCallInfo& call : StrategyCallsInProgress()) {
    if (call.thread == thread) return std::move(call);
  }
  return std::nullopt;
}

CDLLObject::CDLLObject(CLogicDataAccess* access) : m_access(access), m_policy(CPluginPolicy::Default()) {}

// The strategy goes first, so its Exit still runs with the bindings in place.
CDLLObject::~CDLLObject() {
  FreeDll();
  ClearParameters();
}

// Whatever the first character is, it is dropped: "V3.0" gives 3.0, but "3.0" leaves ".0" and
// gives 0. The rest is one decimal number, not dotted parts, so "V2.10" reads 2.1 and ranks below
// "V2.9".
double CDLLObject::ReadInterfaceVersion(const std::wstring& text) {
  return text.empty() ? 0.0 : ReadDecimal(text.substr(1));
}

// "V3.0" and "3.0" both give 3.0; "v3.0" gives 0, as the small letter is not dropped and stops the
// number.
double CDLLObject::ReadActVersion(const std::wstring& text) {
  if (!text.empty() && text.front() == L'V') return ReadDecimal(text.substr(1));
  return ReadDecimal(text);
}

void CDLLObject::ReportException(const std::string& message) {
  std::wstring name = m_name;
  if (m_logic) {
    // Called directly and not through Guarded: a GetName that throws would otherwise be reported
    // by another call of this method, without end. The scope of the failed call is still open
    // here, so a crash in GetName is still put down to the strategy.
    try {
      name = m_logic->GetName();
    } catch (...) {
    }
  }
  std::wstring line = FormatW(L"[%ls]-SYSTEM EXCEPTION:%ls", name.c_str(),
                              Utf8ToWide(message.substr(0, kMaxExceptionText)).c_str()) +
                      L"\r\n";
  if (m_access) m_access->WriteLog(line);
  Print(line);
}

template <class F>
bool CDLLObject::Guarded(F&& call) {
  // Stands outside the try so that it still marks the thread while the handlers run; what() may be
  // the library's own code.
  CStrategyCall scope(*this);
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    ReportException(e.what());
  } catch (...) {
    ReportException("unknown exception");
  }
  return false;
}

void* CDLLObject::OpenLibrary(const std::string& file, std::string& reason) {
  // A library that is still mapped (it could not be unmapped at its last unload) would be handed
  // back as it is, old code included: load the file's present content under a name of its own.
  if (void* probe = ::dlopen(file.c_str(), kOpenFlags | RTLD_NOLOAD)) {
    ::dlclose(probe);
    static std::atomic<unsigned> counter{0};
    std::string folder = ReloadFolder();
    if (folder.empty()) {
      reason = "no private folder for a second copy of " + file;
      return nullptr;
    }
    // The process id and a rising counter give each copy a path the loader has not seen in this
    // process, for example "abc-812-1.so" and then "abc-812-2.so".
    std::string copy = folder + "/" + fs::path(file).stem().string() + "-" + std::to_string(::getpid()) +
                       "-" + std::to_string(++counter) + ".so";
    std::error_code ec;
    if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec)) {
      reason = "cannot copy " + file + ": " + ec.message();
      return nullptr;
    }
    void* module = ::dlopen(copy.c_str(), kOpenFlags);
    if (!module) reason = LoaderError();
    // The mapping outlives the file's name, so the copy can be removed at once, whether the open
    // worked or not. The loader's reason was taken before this.
    fs::remove(copy, ec);
    return module;
  }
  void* module = ::dlopen(file.c_str(), kOpenFlags);
  if (!module) reason = LoaderError();
  return module;
}

void CDLLObject::DestroyLogic() {
  if (m_logic) {
    CLogicBase* logic = m_logic;
    // m_logic is still set during Exit so that a throw can be reported under the strategy's own
    // name. A throw does not stop the release.
    Guarded([&] { logic->Exit(); });
    m_logic = nullptr;
    // Must come before the dlclose below, because the destructor's code is in the library.
    delete logic;
  }
  if (m_module) {
    ::dlclose(m_module);
    m_module = nullptr;
  }
}

bool CDLLObject::Load(const std::wstring& path) {
  // Taken before the lock, so the first figure of the slow-load warning includes waiting for an
  // act in progress and releasing the former strategy.
  int64_t t0 = platform::time::TickMs();
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  DestroyLogic();
  // Set only after the former strategy's Exit, so that call is still described with the path held
  // until now. It stays set when the load fails.
  m_dllPath = path;

  std::string file = WideToUtf8(path);
  std::string resolved;
  std::string refusal;
  std::string reason;
  void* module = nullptr;
  if (!m_policy.Check(file, resolved, refusal)) {
    Print(Utf8ToWide("Logic Error: " + refusal) + L"\r\n");
    reason = refusal;
  } else {
    // Never let the loader search for a bare file name.
    if (resolved.find('/') == std::string::npos) resolved = "./" + resolved;
    module = OpenLibrary(resolved, reason);
  }
  if (!module) {
    // The fixed line first, then the loader's own reason (a missing symbol, a wrong architecture, a
    // file that is no library), on the console and in the run log.
    Print(m_name + L" Logic Error: Logic Loadlibrary return NULL!\r\n" + Utf8ToWide("Logic Error: " + reason) +
          L"\r\n");
    if (m_access) {
      m_access->WriteLog(FormatW(L"[%ls]-Logic Loadlibrary return NULL: %ls\r\n", m_name.c_str(),
                                 Utf8ToWide(reason).c_str()));
    }
    return false;
  }
  // Until m_logic and m_module are set further down, a failing step has to close the module
  // itself; after that DestroyLogic does it.
  auto init = reinterpret_cast<FnInitLogic>(::dlsym(module, "fnInitLogic"));
  if (!init) {
    Print(FormatW(L"Logic Warning: Cant find InitLogic entrance : %ls!", path.c_str()) + L"\r\n");
    ::dlclose(module);
    return false;
  }
  int64_t t1 = platform::time::TickMs();
  CLogicBase* logic = nullptr;
  bool made = Guarded([&] { logic = init(); });
  int64_t t2 = platform::time::TickMs();
  if (!made || !logic) {
    ::dlclose(module);
    return false;
  }
  m_logic = logic;
  m_module = module;

  std::wstring version;
  if (!Guarded([&] { version = logic->GetInterfaceVersion(); })) {
    DestroyLogic();
    return false;
  }
  // An equal or newer strategy passes. A version text without a number reads as 0 and is refused
  // by any host version above 0.
  if (ReadInterfaceVersion(kHostInterfaceVersion) > ReadInterfaceVersion(version)) {
    Print(L"Logic Error: Logic Version Overdue!  \r\n");
    DestroyLogic();
    return false;
  }
  bool described = Guarded([&] {
    logic->SetName(m_name);
    logic->SetDataAccess(m_access);
    m_version = logic->GetVersion();
    m_author = logic->GetAuthor();
    m_description = logic->GetDescription();
  });
  if (!described) {
    DestroyLogic();
    return false;
  }
  int64_t t3 = platform::time::TickMs();
  int64_t t4 = platform::time::TickMs();
  // With t0 = 0, t1 = 9000, t2 = 10500 and t3 = t4 = 10600 the line shows 9.0s, 1.5s, 0.1s and
  // 0.0s. A total of exactly 10000 ms prints nothing.
  if (t4 - t0 > kSlowLoadMs) {
    Print(FormatW(L"Warning:load too slow(%.1fs,%.1fs,%.1fs,%.1fs)", (t1 - t0) / 1000.0, (t2 - t1) / 1000.0,
                  (t3 - t2) / 1000.0, (t4 - t3) / 1000.0));
  }
  return true;
}

bool CDLLObject::Unload() {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  // Comes before the clearing, since the Exit call is described with the name and path held here.
  DestroyLogic();
  m_name.clear();
  m_version.clear();
  m_description.clear();
  m_importTime.clear();
  m_author.clear();
  m_dllPath.clear();
  m_period = 0.0;
  m_status = 1;
  ClearParameters();
  return true;
}

bool CDLLObject::FreeDll() {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  DestroyLogic();
  return true;
}

// True without a strategy. A binding whose exchange gives no value is passed over and the strategy
// is not called for it; a throw ends the round, leaving later inputs unset.
bool CDLLObject::SetInputValues() {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  if (!m_logic) return true;
  for (size_t i = 0; i < m_inputs.size(); ++i) {
    std::wstring value;
    if (m_inputs[i]->ExchangeValue(value)) {
      if (!Guarded([&] { m_logic->SetInputValue(static_cast<int>(i), value); })) return false;
    }
  }
  return true;
}

// Name and version are asked of the strategy for each line; if either call throws, that exception
// is logged and the act line is left out.
void CDLLObject::LogActOnce(bool begin, int count) {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  if (!m_logic) return;
  std::wstring name;
  std::wstring version;
  if (!Guarded([&] {
        version = m_logic->GetVersion();
        name = m_logic->GetName();
      })) {
    return;
  }
  const wchar_t* format = begin ? L"[%ls]-VERSION:%ls---------(COUNT %d)ACT ONCE BEGIN----------"
                                : L"[%ls]-VERSION:%ls----------(COUNT %d)ACT ONCE END  ----------";
  std::wstring line = FormatW(format, name.c_str(), version.c_str(), count) + L"\r\n";
  if (m_access) m_access->WriteLog(line);
}

bool CDLLObject::ActOnce(int count) {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  if (!m_logic) return true;
  // The result is not looked at: the act goes ahead with whatever inputs were set.
  SetInputValues();
  std::wstring version;
  // On a throw the text stays empty and reads as 0, so the strategy is given no act time.
  Guarded([&] { version = m_logic->GetInterfaceVersion(); });
  if (ReadActVersion(version) >= 3.0) {
    SystemTime now = platform::time::LocalNow();
    std::wstring time = FormatW(L"%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                                now.wMinute, now.wSecond);
    Guarded([&] { m_logic->SetActTime(time); });
  }
  LogActOnce(true, count);
  bool acted = Guarded([&] { m_logic->ActOnce(); });
  // Written after a throwing act as well, so begin and end lines pair up.
  LogActOnce(false, count);
  auto strategyName = [&] {
    std::wstring name = m_name;
    Guarded([&] { name = m_logic->GetName(); });
    return name;
  };
  // Outputs are collected only from an act that came to its end. A failure there is printed but
  // does not change the result returned.
  if (acted) {
    if (!GetOutputValues()) {
      std::wstring name = strategyName();
      Print(FormatW(L"ERROR: Logic(%ls) Set Output Parameters Value Failed.", name.c_str()) + L"\r\n");
    }
  } else {
    std::wstring name = strategyName();
    Print(FormatW(L"ERROR: Logic(%ls) Act Failed.", name.c_str()) + L"\r\n");
  }
  return acted;
}

// False without a strategy, unlike SetInputValues. The first failure ends the round, and the
// outputs after it keep their changed marks.
bool CDLLObject::GetOutputValues() {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  if (!m_logic) return false;
  for (size_t i = 0; i < m_outputs.size(); ++i) {
    int index = static_cast<int>(i);
    int changed = 0;
    if (!Guarded([&] { changed = m_logic->IsOutputChanged(index); })) return false;
    if (!changed) continue;
    std::wstring value;
    if (!Guarded([&] { m_logic->GetOutputValue(index, value); })) return false;
    CLogicParameter* binding = m_outputs[i];
    bool exchanged = binding->ExchangeValue(value);
    // Only a value the binding took, and whose binding has a value text, is recorded.
    if (exchanged && !binding->GetValueText().empty() && m_access) {
      std::wstring name;
      Guarded([&] { name = m_logic->GetName(); });
      SystemTime now = platform::time::LocalNow();
      m_access->InsertLogicRecord(
          FormatW(L"[Thread:%ls][logic:%ls]", m_threadName.c_str(), name.c_str()),
          FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                  now.wSecond),
          binding->GetValueText(), value);
    }
    // Cleared before the exchange result is judged, so a value the binding did not take is not
    // left marked as changed.
    if (!Guarded([&] { m_logic->SetOutputChanged(index, false); })) return false;
    if (!exchanged) return false;
  }
  return true;
}

bool CDLLObject::BuildInputParameters(const std::wstring& name, const std::wstring& value,
                                      const std::wstring& type) {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  int index = FindInputParameter(name);
  if (index < 0) return false;
  // A reference into the list, so a new binding takes the old one's place and index.
  CLogicParameter*& slot = m_inputs[static_cast<size_t>(index)];
  if (slot->GetType() == type) {
    slot->SetValueText(value);
    return true;
  }
  // Kept until the new binding is made, which takes its name and data access from it. Pointers to
  // the old binding held elsewhere end here.
  CLogicParameter* old = slot;
  if (type == L"const") {
    slot = new CLogicParameterConst(old->GetName(), kParameterInput, type, old->GetDataAccess(), value);
  } else if (type == L"logiclink") {
    // A link starts with no target, and the given value is not used.
    slot = new CLogicParameterLink(old->GetName(), kParameterInput, type, old->GetDataAccess(), nullptr, L"");
  } else {
    slot = new CLogicParameterPoint(old->GetName(), kParameterInput, type, old->GetDataAccess(), value, L"");
  }
  delete old;
  return true;
}

bool CDLLObject::BuildOutputParameters(const std::wstring& name, const std::wstring& value,
                                       const std::wstring& type) {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  int index = FindOutputParameter(name);
  if (index < 0) return false;
  CLogicParameter*& slot = m_outputs[static_cast<size_t>(index)];
  // There is no "const" case for outputs: such a type falls through to a point binding.
  if (slot->GetType() == type) {
    slot->SetValueText(value);
    return true;
  }
  CLogicParameter* old = slot;
  if (type == L"logiclink") {
    slot = new CLogicParameterLink(old->GetName(), kParameterOutput, type, old->GetDataAccess(), nullptr, L"");
  } else {
    // The stored parameter row keeps its permit, so the new binding does too.
    std::wstring permit;
    // Only a point binding has a permit to hand on; after a link it starts empty.
    if (auto* point = dynamic_cast<CLogicParameterPoint*>(old)) permit = point->GetPermit();
    slot = new CLogicParameterPoint(old->GetName(), kParameterOutput, type, old->GetDataAccess(), value, permit);
  }
  delete old;
  return true;
}

// Exact, case-sensitive match; of two equal names the first is found. Takes no lock itself:
// BuildInputParameters calls it with the lock held.
int CDLLObject::FindInputParameter(const std::wstring& name) const {
  for (size_t i = 0; i < m_inputs.size(); ++i) {
    if (m_inputs[i]->GetName() == name) return static_cast<int>(i);
  }
  return -1;
}

int CDLLObject::FindOutputParameter(const std::wstring& name) const {
  for (size_t i = 0; i < m_outputs.size(); ++i) {
    if (m_outputs[i]->GetName() == name) return static_cast<int>(i);
  }
  return -1;
}

// Unload and the destructor call this after the strategy is gone. The lock is re-entrant, so
// Unload may hold it already.
void CDLLObject::ClearParameters() {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  for (CLogicParameter* p : m_inputs) delete p;
  for (CLogicParameter* p : m_outputs) delete p;
  m_inputs.clear();
  m_outputs.clear();
}

// The parameter must not be null, as the loops over the list use each entry unchecked. The first
// one added becomes the strategy's input 0.
void CDLLObject::AddInputParameter(CLogicParameter* parameter) {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  m_inputs.push_back(parameter);
}

void CDLLObject::AddOutputParameter(CLogicParameter* parameter) {
  std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
  m_outputs.push_back(parameter);
}

}  // namespace qorlogic
