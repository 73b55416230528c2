#pragma once
// The OPC DA 1.0/2.0 client interfaces, records and codes that the system calls, the COM
// interfaces around them (connection points, data objects, advise sinks, enumerators, the OPC
// server list), and object creation through the hosts' OPC DA bridges (bridge_protocol.md).
//
// Out-parameters follow COM: arrays, records and texts a call returns are allocated with
// CoTaskMemAlloc and freed by the caller (CoTaskMemFree; VariantClear for values inside records);
// interface pointers come with one reference. Calls never throw. Transport failures come back as
// HRESULTs: 0x800706BA (bridge unreachable or refusing us), 0x800706BE (no reply in time, or the
// link lost during the call) and RPC_E_DISCONNECTED (a call on a link already lost).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/opcda/com.h"

// ---- OPC codes ---------------------------------------------------------------------------------

inline constexpr HRESULT OPC_E_INVALIDHANDLE = static_cast<HRESULT>(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = static_cast<HRESULT>(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = static_cast<HRESULT>(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = static_cast<HRESULT>(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = static_cast<HRESULT>(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = static_cast<HRESULT>(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = static_cast<HRESULT>(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = static_cast<HRESULT>(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = static_cast<HRESULT>(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = static_cast<HRESULT>(0xC004000C);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = 0x0004000D;
inline constexpr HRESULT OPC_S_CLAMP = 0x0004000E;
inline constexpr HRESULT OPC_S_INUSE = 0x0004000F;

inline constexpr uint32_t OPC_READABLE = 1;
inline constexpr uint32_t OPC_WRITEABLE = 2;

inline constexpr uint16_t OPC_QUALITY_BAD = 0x00;
inline constexpr uint16_t OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr uint16_t OPC_QUALITY_GOOD = 0xC0;

enum OPCDATASOURCE : uint32_t { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSEDIRECTION : uint32_t { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
enum OPCBROWSETYPE : uint32_t { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCSERVERSTATE : uint32_t {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
};

// Clipboard format names of the OPC DA 1.0 data streams.
inline constexpr wchar_t OPC_STMFORMATDATA[] = L"OPCSTMFORMATDATA";
inline constexpr wchar_t OPC_STMFORMATDATATIME[] = L"OPCSTMFORMATDATATIME";
inline constexpr wchar_t OPC_STMFORMATWRITECOMPLETE[] = L"OPCSTMFORMATWRITECOMPLETE";

// ---- records -----------------------------------------------------------------------------------

struct OPCITEMDEF {
  LPWSTR szAccessPath = nullptr;
  LPWSTR szItemID = nullptr;
  BOOL bActive = 0;
  OPCHANDLE hClient = 0;
  uint32_t dwBlobSize = 0;
  uint8_t* pBlob = nullptr;
  VARTYPE vtRequestedDataType = VT_EMPTY;
  uint16_t wReserved = 0;
};

struct OPCITEMRESULT {
  OPCHANDLE hServer = 0;
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  uint16_t wReserved = 0;
  uint32_t dwAccessRights = 0;
  uint32_t dwBlobSize = 0;
  uint8_t* pBlob = nullptr;
};

struct OPCITEMSTATE {
  OPCHANDLE hClient = 0;
  FILETIME ftTimeStamp;
  uint16_t wQuality = 0;
  uint16_t wReserved = 0;
  VARIANT vDataValue;
};

struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCSERVERSTATE dwServerState = OPC_STATUS_RUNNING;
  uint32_t dwGroupCount = 0;
  uint32_t dwBandWidth = 0;
  uint16_t wMajorVersion = 0;
  uint16_t wMinorVersion = 0;
  uint16_t wBuildNumber = 0;
  uint16_t wReserved = 0;
  LPWSTR szVendorInfo = nullptr;
};

// ---- interface ids and well-known classes --------------------------------------------------------

extern const IID IID_IOPCServer;
extern const IID IID_IOPCCommon;
extern const IID IID_IOPCItemProperties;
extern const IID IID_IOPCBrowseServerAddressSpace;
extern const IID IID_IOPCGroupStateMgt;
extern const IID IID_IOPCPublicGroupStateMgt;
extern const IID IID_IOPCItemMgt;
extern const IID IID_IOPCSyncIO;
extern const IID IID_IOPCAsyncIO;
extern const IID IID_IOPCAsyncIO2;
extern const IID IID_IOPCDataCallback;
extern const IID IID_IOPCShutdown;
extern const IID IID_IOPCServerList;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IDataObject;
extern const IID IID_IAdviseSink;
extern const IID IID_IEnumString;
extern const IID IID_IEnumGUID;
extern const CLSID CLSID_OPCServerList;
extern const CATID CATID_OPCDAServer10;
extern const CATID CATID_OPCDAServer20;

// Name of a known interface id ("IOPCServer"); empty for others. The bridge names interfaces so.
std::wstring InterfaceName(REFIID iid);
// The id of a known interface name; false for others.
bool InterfaceFromName(std::wstring_view name, IID& out);

// ---- COM interfaces ------------------------------------------------------------------------------

class IEnumString : public IUnknown {
 public:
  // Up to count texts (task memory, one each); S_FALSE when fewer were left.
  virtual HRESULT Next(uint32_t count, LPOLESTR* texts, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** copy) = 0;
};

class IEnumGUID : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, GUID* guids, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumGUID** copy) = 0;
};

class IConnectionPoint : public IUnknown {
 public:
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

class IConnectionPointContainer : public IUnknown {
 public:
  // CONNECT_E_NOCONNECTION when the object has no point for that interface.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

class IAdviseSink : public IUnknown {
 public:
  virtual void OnDataChange(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual void OnViewChange(uint32_t aspect, int32_t index) = 0;
  virtual void OnRename(IUnknown* moniker) = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;
};

class IDataObject : public IUnknown {
 public:
  virtual HRESULT DAdvise(FORMATETC* format, uint32_t advf, IAdviseSink* sink, uint32_t* connection) = 0;
  virtual HRESULT DUnadvise(uint32_t connection) = 0;
};

class IOPCServer : public IUnknown {
 public:
  virtual HRESULT AddGroup(LPCWSTR name, BOOL active, uint32_t requestedUpdateRate, OPCHANDLE clientGroup,
                           int32_t* timeBias, float* percentDeadband, LCID lcid, OPCHANDLE* serverGroup,
                           uint32_t* revisedUpdateRate, REFIID iid, IUnknown** group) = 0;
  virtual HRESULT GetErrorString(HRESULT error, LCID lcid, LPWSTR* text) = 0;
  virtual HRESULT GetStatus(OPCSERVERSTATUS** status) = 0;
  virtual HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) = 0;
};

class IOPCCommon : public IUnknown {
 public:
  virtual HRESULT GetErrorString(HRESULT error, LPWSTR* text) = 0;
  virtual HRESULT SetClientName(LPCWSTR name) = 0;
};

// Held to learn whether the server offers item properties; no call of it is made.
class IOPCItemProperties : public IUnknown {};

class IOPCBrowseServerAddressSpace : public IUnknown {
 public:
  virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) = 0;
  virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataType, uint32_t accessRights,
                                   IEnumString** ids) = 0;
};

class IOPCGroupStateMgt : public IUnknown {
 public:
  virtual HRESULT GetState(uint32_t* updateRate, BOOL* active, LPWSTR* name, int32_t* timeBias,
                           float* percentDeadband, LCID* lcid, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) = 0;
};

// Held only.
class IOPCPublicGroupStateMgt : public IUnknown {};
class IOPCAsyncIO : public IUnknown {};

class IOPCItemMgt : public IUnknown {
 public:
  virtual HRESULT AddItems(uint32_t count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) = 0;
  virtual HRESULT RemoveItems(uint32_t count, OPCHANDLE* serverHandles, HRESULT** errors) = 0;
};

class IOPCSyncIO : public IUnknown {
 public:
  virtual HRESULT Read(OPCDATASOURCE source, uint32_t count, OPCHANDLE* serverHandles, OPCITEMSTATE** values,
                       HRESULT** errors) = 0;
  virtual HRESULT Write(uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, HRESULT** errors) = 0;
};

class IOPCAsyncIO2 : public IUnknown {
 public:
  virtual HRESULT Read(uint32_t count, OPCHANDLE* serverHandles, uint32_t transactionId, uint32_t* cancelId,
                       HRESULT** errors) = 0;
  virtual HRESULT Write(uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, uint32_t transactionId,
                        uint32_t* cancelId, HRESULT** errors) = 0;
  virtual HRESULT Refresh2(OPCDATASOURCE source, uint32_t transactionId, uint32_t* cancelId) = 0;
};

class IOPCDataCallback : public IUnknown {
 public:
  virtual HRESULT OnDataChange(uint32_t transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                               uint32_t count, OPCHANDLE* clientItems, VARIANT* values, uint16_t* qualities,
                               FILETIME* timeStamps, HRESULT* errors) = 0;
  virtual HRESULT OnReadComplete(uint32_t transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                                 uint32_t count, OPCHANDLE* clientItems, VARIANT* values, uint16_t* qualities,
                                 FILETIME* timeStamps, HRESULT* errors) = 0;
  virtual HRESULT OnWriteComplete(uint32_t transactionId, OPCHANDLE group, HRESULT masterError, uint32_t count,
                                  OPCHANDLE* clientItems, HRESULT* errors) = 0;
  virtual HRESULT OnCancelComplete(uint32_t transactionId, OPCHANDLE group) = 0;
};

class IOPCShutdown : public IUnknown {
 public:
  virtual HRESULT ShutdownRequest(LPCWSTR reason) = 0;
};

class IOPCServerList : public IUnknown {
 public:
  virtual HRESULT EnumClassesOfCategories(uint32_t implementedCount, const CATID* implemented,
                                          uint32_t requiredCount, const CATID* required, IEnumGUID** classes) = 0;
  virtual HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) = 0;
};

// ---- object creation through the bridges ---------------------------------------------------------

struct COAUTHINFO;
struct COSERVERINFO {
  uint32_t dwReserved1 = 0;
  LPWSTR pwszName = nullptr;
  COAUTHINFO* pAuthInfo = nullptr;
  uint32_t dwReserved2 = 0;
};

struct MULTI_QI {
  const IID* pIID = nullptr;
  IUnknown* pItf = nullptr;
  HRESULT hr = S_OK;
};

// Looks the ProgID up in this machine's server registry (the bridge on 127.0.0.1).
// CO_E_CLASSSTRING for an unknown ProgID; the transport failures above.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);

// Creates the class on the host that server names (this machine without one), asking for every
// interface of the list; each entry gets its own pointer and result. S_OK when all were given,
// CO_S_NOTALLINTERFACES when some, E_NOINTERFACE when none; the transport failures above leave
// every entry failed with the same result. An outer object and authentication are not supported.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, uint32_t context, COSERVERINFO* server,
                           uint32_t count, MULTI_QI* results);

namespace opcda {

// Settings of the bridge client, from qorcore.ini section "opcda" beside the program.
struct BridgeSettings {
  int bridgePort = 4850;                  // "bridgeport"
  int callTimeoutMs = 10'000;             // "calltimeoutms": connect and each call
  uint32_t maxFrameBytes = 16u << 20;     // "maxframebytes"
  std::string bridgeToken;                // "bridgetoken": sent in every hello; never logged
};

// Where the bridge client's own lines go (a bad frame, a refused link): the console unless a
// program installs its error log. The line carries its "\r\n". Never given a secret.
using LogSink = void (*)(const std::wstring& line);
void SetLogSink(LogSink sink);

// The settings in force: read on first use.
BridgeSettings Settings();
// Reads qorcore.ini again.
void ReloadSettings();
// Replaces the settings in force (tests); ReloadSettings() undoes it.
void SetSettingsForTesting(const BridgeSettings& settings);

// While an object of this class lives, the bridge work of the thread that made it (a connect, the
// wait for a reply) ends early, as a transport failure, as soon as cancelled() returns true: a
// connect gives up (0x800706BA), an awaited call fails (0x800706BE) and its link is closed, so
// that every later call on it fails at once. cancelled is asked every few tens of milliseconds,
// on the calling thread only. Scopes nest; the innermost one holds.
class CallCancelScope {
 public:
  explicit CallCancelScope(std::function<bool()> cancelled);
  ~CallCancelScope();
  CallCancelScope(const CallCancelScope&) = delete;
  CallCancelScope& operator=(const CallCancelScope&) = delete;

 private:
  std::function<bool()> m_cancelled;
  const CallCancelScope* m_outer;
  friend bool CallCancelled();
};
// Whether the calling thread's innermost scope says cancelled (false without a scope).
bool CallCancelled();

// The state of the bridge link an object lives on: the flag turns true once the link is lost for
// any reason (closed by the bridge, a missed deadline, a protocol error, a cancelled call) and
// never back. Null for an object that is no bridge proxy. Any thread may read the flag.
std::shared_ptr<const std::atomic<bool>> LinkLostFlag(IUnknown* object);

}  // namespace opcda
