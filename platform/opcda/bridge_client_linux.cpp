// The client side of the OPC DA bridge protocol (bridge_protocol.md): one TCP link per created
// object, a receive thread per link that matches replies to waiting calls and delivers callbacks,
// and the proxies that turn COM calls into requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/json/guarded_json.h"
#include "platform/opcda/bridge_codec.h"
#include "platform/opcda/bridge_receive.h"
#include "platform/opcda/opc.h"
#include "platform/text/text.h"

namespace opcda {
namespace {

using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

// Sent once per link, in the hello that Open makes before any other request.
constexpr int kProtocolVersion = 1;
// The bridge's id for the object a create request yields. Release compares against it: an object
// with another id is given back with a release request, while this one sends nothing and simply
// goes with its link.
constexpr uint32_t kCreatedObject = 1;
// Returned by Advise when the sink does not have the interface the connection point is for, or
// when that interface is neither of the two the point can register.
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
// Longest wait between two looks at the calling thread's cancel scope.
constexpr int kCancelSliceMs = 50;

// Atomic because each link's receive thread may log while another thread sets the sink.
std::atomic<LogSink> g_logSink{nullptr};
// The innermost cancel scope of this thread.
thread_local const CallCancelScope* t_cancelScope = nullptr;

void LogLine(const std::string& host, const std::wstring& text) {
  const std::wstring line = L"ERROR: OPC bridge " + Utf8ToWide(host) + L": " + text + L"\r\n";
  // Loaded once, so that the pointer tested is the pointer called even if SetLogSink changes it in
  // between.
  if (LogSink sink = g_logSink.load()) {
    sink(line);
  } else {
    platform::console::Write(line);
  }
}

// ---- JSON helpers --------------------------------------------------------------------------------

// A member of what the bridge sent, or null when the value is no object: indexing any other kind of
// value would throw.
const Json::Value& Field(const Json::Value& v, const char* key) {
  // One shared null for every miss, so the returned reference stays valid after the call. A
  // reference to a found member is valid only as long as v is.
  static const Json::Value kNull;
  if (!v.isObject()) return kNull;
  const Json::Value* found = v.find(key, key + std::strlen(key));
  return found ? *found : kNull;
}

// Accepts an HRESULT in either spelling: -2147467262 and 2147500034 both give 0x80004002. On
// failure out is left as it was, and callers count on that by presetting a default.
bool ReadHr(const Json::Value& v, HRESULT& out) {
  if (v.isInt64() && v.asInt64() >= INT32_MIN && v.asInt64() <= INT32_MAX) {
    out = static_cast<HRESULT>(v.asInt64());
    return true;
  }
  // Reached only by numbers above INT32_MAX, which the signed range test has already turned down.
  // The detour through uint32_t keeps the bit pattern.
  if (v.isUInt64() && v.asUInt64() <= UINT32_MAX) {
    out = static_cast<HRESULT>(static_cast<uint32_t>(v.asUInt64()));
    return true;
  }
  return false;
}

// Failure codes go out as positive numbers, since the cast to unsigned comes first: 0x80004002 is
// written as 2147500034, not as a negative number.
Json::Value HrJson(HRESULT hr) { return Json::Value(static_cast<Json::UInt>(static_cast<uint32_t>(hr))); }

// Takes the full unsigned range and also negative 32-bit numbers, which keep their bits: -1 is
// read as 4294967295. Anything wider, fractional or not a number returns false and leaves out
// alone.
bool ReadU32(const Json::Value& v, uint32_t& out) {
  if (v.isUInt64() && v.asUInt64() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v.asUInt64());
    return true;
  }
  if (v.isInt64() && v.asInt64() >= INT32_MIN && v.asInt64() < 0) {
    out = static_cast<uint32_t>(static_cast<int32_t>(v.asInt64()));
    return true;
  }
  return false;
}

// For members that may be missing or of the wrong kind: the fallback stands in both cases, so a
// caller cannot tell them from a value equal to the fallback.
uint32_t U32Or(const Json::Value& v, uint32_t fallback) {
  uint32_t out = fallback;
  return ReadU32(v, out) ? out : fallback;
}

// A null pointer becomes JSON null and an empty text becomes "", so the bridge can tell the two
// apart.
Json::Value TextJson(LPCWSTR text) { return text ? Json::Value(WideToUtf8(text)) : Json::Value(Json::nullValue); }

// A text in task memory, or null for a JSON null/absent value.
LPWSTR TaskText(const Json::Value& v) {
  // The caller owns the copy and frees it with CoTaskMemFree. An empty JSON string still goes
  // through the copy; only a value that is no string gives null.
  if (!v.isString()) return nullptr;
  return CoTaskMemStrDup(Utf8ToWide(v.asString()));
}

// A time travels as one unsigned 64-bit number. On failure out is not written, so a caller that
// goes on must have initialised it.
bool ReadFileTime(const Json::Value& v, FILETIME& out) {
  if (!v.isUInt64()) return false;
  out = FileTimeFromUInt64(v.asUInt64());
  return true;
}

// Stores one scalar element of type vt from JSON into memory at p.
bool ReadElement(const Json::Value& v, VARTYPE vt, void* p) {
  switch (vt) {
    case VT_BOOL: {
      if (!v.isBool() && !v.isInt()) return false;
      // Numbers are normalised, not copied: 5 becomes VARIANT_TRUE, whose bits are all ones, so
      // code that compares with VARIANT_TRUE works whatever non-zero number was sent.
      const VARIANT_BOOL b = (v.isBool() ? v.asBool() : v.asInt() != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      std::memcpy(p, &b, sizeof b);
      return true;
    }
    case VT_R4: {
      // Whole numbers pass this test too, so a JSON 3 is accepted where 3.0 is meant. Strings and
      // booleans are not.
      if (!v.isNumeric()) return false;
      const float f = static_cast<float>(v.asDouble());
      std::memcpy(p, &f, sizeof f);
      return true;
    }
    case VT_R8:
    case VT_DATE: {
      if (!v.isNumeric()) return false;
      const double d = v.asDouble();
      std::memcpy(p, &d, sizeof d);
      return true;
    }
    default:
      break;
  }
  if (!v.isIntegral()) return false;
  // asInt64 throws for a number above INT64_MAX, so those are read unsigned and cast with their
  // bits kept: 18446744073709551615 becomes -1, which is the same eight bytes.
  const int64_t i = v.isInt64() ? v.asInt64() : static_cast<int64_t>(v.asUInt64());
  // Storing goes by width alone, because signed and unsigned types of one width share their bytes:
  // -1 sent as VT_I2 and 65535 sent as VT_UI2 both store 0xFFFF. Only the low bytes of the number
  // are kept, without a range check. A type with any other element size is refused.
  switch (SafeArrayElementSize(vt)) {
    case 1: {
      const auto b = static_cast<uint8_t>(i);
      std::memcpy(p, &b, 1);
      return true;
    }
    case 2: {
      const auto w = static_cast<uint16_t>(i);
      std::memcpy(p, &w, 2);
      return true;
    }
    case 4: {
      const auto d = static_cast<uint32_t>(i);
      std::memcpy(p, &d, 4);
      return true;
    }
    case 8: {
      std::memcpy(p, &i, 8);
      return true;
    }
    default:
      return false;
  }
}

// The counterpart of ReadElement, but here the signedness of each type matters, since the same
// bytes must come out as -1 for VT_I2 and as 65535 for VT_UI2. A type without a case yields JSON
// null.
Json::Value WriteElement(VARTYPE vt, const void* p) {
  switch (vt) {
    case VT_BOOL: {
      VARIANT_BOOL b;
      std::memcpy(&b, p, sizeof b);
      return Json::Value(b != 0);
    }
    case VT_R4: {
      float f;
      std::memcpy(&f, p, sizeof f);
      // Widening a float to a double is exact, so the conversion itself loses nothing and the cast
      // back in ReadElement gives the same float.
      return Json::Value(static_cast<double>(f));
    }
    case VT_R8:
    case VT_DATE: {
      double d;
      std::memcpy(&d, p, sizeof d);
      return Json::Value(d);
    }
    case VT_I1: {
      int8_t c;
      std::memcpy(&c, p, 1);
      return Json::Value(static_cast<int>(c));
    }
    case VT_UI1: {
      uint8_t c;
      std::memcpy(&c, p, 1);
      return Json::Value(static_cast<unsigned>(c));
    }
    case VT_I2: {
      int16_t s;
      std::memcpy(&s, p, 2);
      return Json::Value(static_cast<int>(s));
    }
    case VT_UI2: {
      uint16_t s;
      std::memcpy(&s, p, 2);
      return Json::Value(static_cast<unsigned>(s));
    }
    case VT_I4:
    case VT_INT:
    // VT_ERROR is written as a signed number here, unlike the "hr" members that HrJson writes.
    // ReadElement stores either spelling as the same four bytes.
    case VT_ERROR: {
      int32_t l;
      std::memcpy(&l, p, 4);
      return Json::Value(l);
    }
    case VT_UI4:
    case VT_UINT: {
      uint32_t l;
      std::memcpy(&l, p, 4);
      return Json::Value(l);
    }
    case VT_I8: {
      int64_t l;
      std::memcpy(&l, p, 8);
      return Json::Value(static_cast<Json::Int64>(l));
    }
    case VT_UI8: {
      uint64_t l;
      std::memcpy(&l, p, 8);
      return Json::Value(static_cast<Json::UInt64>(l));
    }
    default:
      return Json::Value();
  }
}

// A VARIANT from its wire form; false (out VT_EMPTY) for a form the protocol does not carry.
bool ReadVariant(const Json::Value& v, VARIANT& out) {
  // Comes first so that every failing path leaves VT_EMPTY behind. Below, out.vt is set only once
  // the value it describes is in place, so callers need not clear a VARIANT after a false result.
  VariantInit(&out);
  if (!v.isObject()) return false;
  uint32_t vt32 = 0;
  // The upper bound keeps the cast to the 16-bit VARTYPE from dropping bits and turning an unknown
  // number into a known type.
  if (!ReadU32(v["vt"], vt32) || vt32 > 0xFFFF) return false;
  const auto vt = static_cast<VARTYPE>(vt32);
  const Json::Value& value = v["v"];
  if (vt & VT_ARRAY) {
    const auto elementType = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    const Json::Value& bounds = v["bounds"];
    // Only VT_ARRAY plus a plain element type is taken: 8195 (0x2003) is an array of VT_I4, while
    // a further flag such as VT_BYREF is refused. The limit on the number of bounds also protects
    // the fixed array b below.
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || !bounds.isArray() || bounds.empty() ||
        bounds.size() > kSafeArrayMaxDims || !value.isArray()) {
      return false;
    }
    SAFEARRAYBOUND b[kSafeArrayMaxDims];
    uint64_t total = 1;
    for (Json::ArrayIndex i = 0; i < bounds.size(); ++i) {
      const Json::Value& pair = bounds[i];
      // Each bound is a pair of element count and lower bound: [3, 1] means three elements
      // numbered from 1. The lower bound may be negative, the count is read as unsigned.
      if (!pair.isArray() || pair.size() != 2 || !ReadU32(pair[0], b[i].cElements) || !pair[1].isInt()) return false;
      b[i].lLbound = pair[1].asInt();
      // Cannot overflow 64 bits: total is at most the list's 32-bit size from the previous round,
      // and it is multiplied by one 32-bit count before it is checked again. A dimension of zero
      // elements makes the product 0, which then matches only an empty list.
      total *= b[i].cElements;
      // The element list is bounded by the frame; a product above it is a lie.
      if (total > value.size()) return false;
    }
    // The loop stops products that are too large, this one catches lists that are too long: bounds
    // [[2,0],[3,1]] need exactly six values, so five fail in the loop and seven fail here. The
    // element loop below relies on it to stay inside the array.
    if (total != value.size()) return false;
    SAFEARRAY* array = SafeArrayCreate(elementType, bounds.size(), b);
    if (!array) return false;
    auto* data = static_cast<uint8_t*>(array->pvData);
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      // The list is flat, in the order the elements have in memory, whatever the number of
      // dimensions. The cast comes before the multiplication so that the offset is computed in
      // size_t.
      if (!ReadElement(value[i], elementType, data + static_cast<std::size_t>(i) * array->cbElements)) {
        // out is still VT_EMPTY here, so nobody else would free the array.
        SafeArrayDestroy(array);
        return false;
      }
    }
    // From here the VARIANT owns the array, and VariantClear frees it.
    out.vt = vt;
    out.parray = array;
    return true;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      out.vt = vt;
      return true;
    case VT_BSTR:
      // A null string pointer is kept apart from an empty text, just as WriteVariant writes it.
      if (value.isNull()) {
        out.vt = VT_BSTR;
        out.bstrVal = nullptr;
        return true;
      }
      if (!value.isString()) return false;
      {
        const std::wstring text = Utf8ToWide(value.asString());
        // Allocated by length, not up to a terminator, so a text with a NUL inside keeps what
        // follows it.
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        if (!out.bstrVal) return false;
        out.vt = VT_BSTR;
      }
      return true;
    default:
      if (SafeArrayElementSize(vt) == 0) return false;
      // The scalar members of the VARIANT's union share one address, so writing the type's own
      // width at llVal fills the right member.
      if (!ReadElement(value, vt, &out.llVal)) return false;
      out.vt = vt;
      return true;
  }
}

// Builds the form ReadVariant reads. A three-element VT_I4 array from index 0 becomes
// {"vt":8195,"bounds":[[3,0]],"v":[1,2,3]}; VT_EMPTY and VT_NULL carry only "vt".
Json::Value WriteVariant(const VARIANT& v) {
  Json::Value out(Json::objectValue);
  out["vt"] = static_cast<unsigned>(v.vt);
  if (v.vt & VT_ARRAY) {
    const SAFEARRAY* a = v.parray;
    uint32_t count = 0;
    // An array that is null or whose elements cannot be counted goes out with its type alone.
    // ReadVariant refuses that form, as it has no bounds.
    if (!a || !SafeArrayElementCount(a, count)) return out;
    Json::Value bounds(Json::arrayValue);
    for (uint16_t i = 0; i < a->cDims; ++i) {
      Json::Value pair(Json::arrayValue);
      pair.append(a->rgsabound[i].cElements);
      pair.append(a->rgsabound[i].lLbound);
      bounds.append(pair);
    }
    out["bounds"] = bounds;
    Json::Value values(Json::arrayValue);
    const auto elementType = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    for (uint32_t i = 0; i < count; ++i) {
      values.append(WriteElement(elementType, static_cast<const uint8_t*>(a->pvData) + static_cast<std::size_t>(i) * a->cbElements));
    }
    out["v"] = values;
    return out;
  }
  if (v.vt == VT_BSTR) {
    // SysStringLen gives the stored length, so embedded NUL characters are sent rather than ending
    // the text.
    out["v"] = v.bstrVal ? Json::Value(WideToUtf8(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal))))
                         : Json::Value(Json::nullValue);
  } else if (v.vt != VT_EMPTY && v.vt != VT_NULL) {
    out["v"] = WriteElement(v.vt, &v.llVal);
  }
  return out;
}

// The order is kept, because per-item results in the reply are matched to these handles by
// position.
Json::Value HandlesJson(uint32_t count, const OPCHANDLE* handles) {
  Json::Value out(Json::arrayValue);
  for (uint32_t i = 0; i < count; ++i) out.append(handles[i]);
  return out;
}

// An HRESULT array in task memory from a per-item list that must hold count entries.
bool TaskErrors(const Json::Value& list, uint32_t count, HRESULT** errors) {
  *errors = nullptr;
  // A list of another length cannot be matched to the caller's items, so nothing is returned for
  // it. On every false result *errors is null and the caller has nothing to free.
  if (!list.isArray() || list.size() != count) return false;
  // No items is a success with a null array, so callers must not index *errors when count is 0.
  if (count == 0) return true;
  auto* out = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * count));
  if (!out) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadHr(list[i], out[i])) {
      // One unreadable entry spoils the whole list: a gap would leave an item without a known
      // result.
      CoTaskMemFree(out);
      return false;
    }
  }
  *errors = out;
  return true;
}

// ---- the link --------------------------------------------------------------------------------------

class CBridgeLink {
 public:
  // An empty host, "localhost" and "127.0.0.1" are this machine's bridge.
  explicit CBridgeLink(const std::string& host)
      : m_host(host.empty() || host == "localhost" ? std::string("127.0.0.1") : host), m_settings(Settings()) {
    m_parseOptions.strict = true;
    // A frame is bounded by its own limit (and so are its elements: a read of a large group may
    // hold many more than the reader's element limit); depth by the reader's.
    m_parseOptions.limits.maxBytes = std::max<std::size_t>(m_parseOptions.limits.maxBytes, m_settings.maxFrameBytes);
    // Each element takes at least one byte of JSON text, so a count limit as large as the byte
    // limit cannot be hit by a frame that fits.
    m_parseOptions.limits.maxElements = std::max<std::size_t>(m_parseOptions.limits.maxElements, m_settings.maxFrameBytes);
  }
  ~CBridgeLink();
  CBridgeLink(const CBridgeLink&) = delete;
  CBridgeLink& operator=(const CBridgeLink&) = delete;

  // Connects, starts the receive thread and says hello. HRESULT_RPC_S_SERVER_UNAVAILABLE on any failure.
  HRESULT Open();
  // How a call ended on the transport.
  enum class Outcome { kReplied, kNoReply, kLinkLost, kCancelled };
  // Sends a request and waits for its reply (reply may be null). The result is the transport's
  // failure or the reply's hr. With sink set, a successful reply's "cookie" or "connection" output
  // registers the sink for callbacks before anything later on the link is handled. A missed
  // deadline is logged unless outcome is given (the caller says what happened).
  HRESULT Call(Json::Value request, Json::Value* reply, IUnknown* sink = nullptr, const std::wstring& sinkIface = {},
               Outcome* outcome = nullptr);
  // Sends a request whose reply nobody waits for.
  void Send(Json::Value request);
  // Forgets and releases the sink of cookie.
  void DropSink(uint32_t cookie);
  // A reply that breaks the protocol: log and close the link.
  void ProtocolError(const std::wstring& what);
  // Takes bytes the bridge sent: completes frames, reads them and handles each (replies to waiting
  // calls, callbacks to their sinks). False once the link is to be closed.
  bool Consume(CFrameAssembler& assembler, const uint8_t* data, std::size_t size);
  // Registers sink for callbacks with cookie, as a successful Advise would.
  void AddSink(uint32_t cookie, IUnknown* sink, const std::wstring& iface);
  uint32_t MaxFrameBytes() const { return m_settings.maxFrameBytes; }
  // Shared, so that a holder may go on reading the flag after the link itself is destroyed.
  std::shared_ptr<const std::atomic<bool>> LostFlag() const { return m_lostFlag; }

 private:
  // One call waiting for its reply. An entry is made by Call before sending, filled by HandleFrame
  // or by MarkLost, and removed by Call; done is set in both cases, and lost tells the second from
  // the first.
  struct Pending {
    bool done = false;
    bool lost = false;
    Json::Value reply;
    // Borrowed from the caller of Call, without a reference. That holds because Call erases the
    // entry before it returns; HandleFrame adds a reference when it moves the pointer into
    // m_sinks.
    IUnknown* sink = nullptr;
    std::wstring sinkIface;
  };
  // An entry of m_sinks owns one reference to its sink. Dispatch compares iface before it casts
  // the pointer back down, so the name must be that of the interface the pointer was converted
  // from.
  struct Sink {
    IUnknown* sink = nullptr;  // the interface named by iface, as its IUnknown base
    std::wstring iface;
  };

  bool SendFrame(const Json::Value& value);
  // Waits up to the call deadline for the socket to connect, in slices that look at the cancel
  // scope; true once connected.
  bool WaitConnected(int fd);
  void ReceiveLoop();
  bool HandleFrame(const Json::Value& frame);
  bool Dispatch(const Json::Value& frame);
  void MarkLost();

  const std::string m_host;
  const BridgeSettings m_settings;
  platform::json::ParseOptions m_parseOptions;
  // Set once by Open before the receive thread starts, and closed only by the destructor. Other
  // code that wants to end the link calls shutdown instead, so the number cannot pass to another
  // socket while a thread still uses it.
  int m_fd = -1;
  std::thread m_thread;
  // Held for a whole frame. It is separate from m_lock so that a send stuck on a full socket
  // buffer does not stop the receive thread from matching replies.
  std::mutex m_sendLock;
  // Guards m_pending, m_nextId, m_lost and m_sinks. It is not recursive, and it is not held while
  // a frame is sent or a sink's callback runs, since both may take long or come back to the link.
  std::mutex m_lock;
  // One condition for every waiting call on the link, so it is signalled with notify_all and each
  // waiter checks its own entry.
  std::condition_variable m_changed;
  std::map<uint32_t, Pending> m_pending;
  // Numbers calls and one-way sends alike, per link, so that a reply to a send cannot be taken for
  // the reply to a call.
  uint32_t m_nextId = 1;
  // Once true it stays true; a lost link is not reopened but replaced by a new one.
  bool m_lost = false;
  // m_lost for readers outside the link (LinkLostFlag).
  std::shared_ptr<std::atomic<bool>> m_lostFlag = std::make_shared<std::atomic<bool>>(false);
  std::map<uint32_t, Sink> m_sinks;
};

CBridgeLink::~CBridgeLink() {
  // Makes a recv that the receive thread is blocked in return. Without it the join below would
  // wait until the bridge itself sent something or hung up.
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
  if (m_fd >= 0) ::close(m_fd);
  // Gives back the one reference each registered sink still holds here, for sinks that were not
  // dropped by an Unadvise or DUnadvise.
  for (auto& [cookie, sink] : m_sinks) sink.sink->Release();
}

HRESULT CBridgeLink::Open() {
  const std::string& host = m_host;
  // Looked at before the name lookup, because getaddrinfo may block and does not look at the
  // cancel scope.
  if (CallCancelled()) return HRESULT_RPC_S_SERVER_UNAVAILABLE;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(m_settings.bridgePort);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    LogLine(m_host, L"host name does not resolve");
    return HRESULT_RPC_S_SERVER_UNAVAILABLE;
  }
  // Tries the addresses in the order the resolver gave them and stops at the first that connects.
  // Each attempt has its own deadline, so with a call timeout of 5000 ms two silent addresses can
  // take about 10000 ms.
  for (addrinfo* a = found; a && m_fd < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and WaitConnected can wait with a deadline.
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the link.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) rc = WaitConnected(fd) ? 0 : -1;
    if (rc != 0) {
      ::close(fd);
      continue;
    }
    // Back to blocking for the receive thread; sends do not block (SendFrame).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
    // which would add delay to each call.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
  }
  ::freeaddrinfo(found);
  if (m_fd < 0) return HRESULT_RPC_S_SERVER_UNAVAILABLE;
  // Must run before the greeting is sent: only this thread reads the socket, so without it Call
  // would wait for its reply in vain. m_fd is already set, as the loop uses it from the start.
  m_thread = std::thread([this] { ReceiveLoop(); });

  Json::Value hello(Json::objectValue);
  hello["op"] = "hello";
  hello["token"] = m_settings.bridgeToken;
  hello["version"] = kProtocolVersion;
  Outcome outcome = Outcome::kReplied;
  // Passing outcome keeps Call from logging a missed deadline itself, so that the message below
  // can say that it was the greeting that went unanswered.
  const HRESULT hr = Call(hello, nullptr, nullptr, {}, &outcome);
  if (FAILED(hr)) {
    switch (outcome) {
      case Outcome::kReplied:
        LogLine(m_host, L"the bridge refused the connection (greeting answered with " +
                            platform::text::FormatW(L"0x%08X", static_cast<unsigned>(hr)) + L")");
        break;
      case Outcome::kNoReply:
        LogLine(m_host, L"the bridge accepted the connection but did not answer the greeting within " +
                            std::to_wstring(m_settings.callTimeoutMs) + L" ms, link closed");
        break;
      case Outcome::kLinkLost:
        LogLine(m_host, L"the bridge closed the connection before answering the greeting");
        break;
      case Outcome::kCancelled:
        break;  // the program stops: said once by the call
    }
    // Callers see one code for each kind of failed greeting, even when the bridge sent an HRESULT
    // of its own; that code appears only in the log line.
    return HRESULT_RPC_S_SERVER_UNAVAILABLE;
  }
  return S_OK;
}

bool CBridgeLink::WaitConnected(int fd) {
  // A fixed end point, so that waits cut short by a signal or a slice do not start the time
  // afresh.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.callTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || CallCancelled()) return false;
    pollfd p{fd, POLLOUT, 0};
    // Waits for the smaller of the time left and one slice: with 120 ms left the waits are about
    // 50, 50 and 20 ms, with a look at the cancel scope before each.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kCancelSliceMs)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also becomes ready when the connect failed, so readiness alone proves nothing;
    // SO_ERROR holds the real result.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

bool CBridgeLink::SendFrame(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Encoded before the lock is taken, so that other senders do not wait while the JSON text is
  // built.
  const std::string frame = EncodeFrame(Json::writeString(builder, value));
  // Held until the frame is complete. A frame may need several send calls, and bytes of another
  // thread's frame in between would make the stream unreadable.
  std::lock_guard<std::mutex> guard(m_sendLock);
  // A bridge that stopped reading fills the socket's buffer: the send gives up after the call
  // deadline, or at once when the calling thread's scope is cancelled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.callTimeoutMs);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE, which would
    // end the process by default. MSG_DONTWAIT is needed because the socket itself is blocking for
    // the receive thread's sake.
    const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Part of the frame may already be out, and nothing sensible can follow half a frame. That
      // is why each caller of SendFrame answers false with MarkLost.
      if (left.count() <= 0 || CallCancelled()) return false;
      pollfd p{m_fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kCancelSliceMs)));
      continue;
    }
    if (n <= 0) return false;
    // A send may take less than was offered: if 600 of 1000 bytes go out, the next round offers
    // the remaining 400 from offset 600.
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

HRESULT CBridgeLink::Call(Json::Value request, Json::Value* reply, IUnknown* sink, const std::wstring& sinkIface,
                          Outcome* outcome) {
  Outcome ignored = Outcome::kReplied;
  Outcome& how = outcome ? *outcome : ignored;
  // The starting value covers the early returns: a link already lost, a failed send, and a link
  // that breaks during the wait. The other outcomes are set where they are found.
  how = Outcome::kLinkLost;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lost) return RPC_E_DISCONNECTED;
    id = m_nextId++;
    // Entered before the request is sent, because the reply can arrive on the receive thread
    // before this thread starts to wait; without an entry it would be thrown away as one nobody
    // waits for.
    Pending& p = m_pending[id];
    p.sink = sink;
    p.sinkIface = sinkIface;
  }
  request["id"] = id;
  if (!SendFrame(request)) {
    // Must come before the lock is taken here, since MarkLost takes m_lock itself and the mutex is
    // not recursive.
    MarkLost();
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.erase(id);
    return HRESULT_RPC_S_CALL_FAILED;
  }
  Pending p;
  bool cancelled = false;
  {
    // A new deadline that starts once the request is out. SendFrame has its own, so with a timeout
    // of 5000 ms a call to a bridge that reads slowly can last close to 10000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.callTimeoutMs);
    std::unique_lock<std::mutex> lock(m_lock);
    // In slices, so that a stop of the calling thread's owner is seen while the bridge is silent.
    while (!m_pending[id].done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // The scope's function runs with m_lock held, so it must be quick and must not use this
      // link.
      if (CallCancelled()) {
        cancelled = true;
        break;
      }
      // Wakes for any reply on the link, a lost link, the end of a slice or no reason at all; the
      // loop condition decides whether this call is finished.
      m_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                             std::chrono::milliseconds(kCancelSliceMs)));
    }
    // Taken out and erased under one lock, so a reply that comes later finds no entry and is
    // ignored instead of touching a call that has returned.
    p = std::move(m_pending[id]);
    m_pending.erase(id);
  }
  if (!p.done) {
    // A bridge that let a call pass its deadline is not waited for again: the link closes, so that
    // every later call on it fails at once until the keeper makes a new one. A call given up for a
    // stop closes it as well: its reply could no longer be matched.
    if (cancelled) {
      how = Outcome::kCancelled;
      ProtocolError(L"call given up for the stop, link closed");
    } else {
      how = Outcome::kNoReply;
      if (outcome) {
        // Closes the link without a log line, because the caller asked for the outcome and reports
        // it.
        MarkLost();
      } else {
        ProtocolError(L"no reply within " + std::to_wstring(m_settings.callTimeoutMs) + L" ms, link closed");
      }
    }
    return HRESULT_RPC_S_CALL_FAILED;
  }
  if (p.lost) return HRESULT_RPC_S_CALL_FAILED;
  how = Outcome::kReplied;
  HRESULT hr = S_OK;
  // HandleFrame has already refused replies whose "hr" cannot be read, so the S_OK above does not
  // stand in for a missing result.
  ReadHr(p.reply["hr"], hr);
  // Handed over for failed results too, so a caller can read outputs that came with a failure.
  if (reply) *reply = std::move(p.reply);
  return hr;
}

// Takes an id but makes no entry in m_pending, so HandleFrame drops the reply. The proxies use it
// for release requests, which must not wait for an answer. On a lost link it does nothing.
void CBridgeLink::Send(Json::Value request) {
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lost) return;
    id = m_nextId++;
  }
  request["id"] = id;
  if (!SendFrame(request)) MarkLost();
}

void CBridgeLink::DropSink(uint32_t cookie) {
  IUnknown* sink = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sinks.find(cookie);
    if (it == m_sinks.end()) return;
    sink = it->second.sink;
    m_sinks.erase(it);
  }
  // Released outside the lock: this may be the last reference, and the sink's destructor may come
  // back to the link.
  sink->Release();
}

void CBridgeLink::ProtocolError(const std::wstring& what) {
  LogLine(m_host, what);
  MarkLost();
}

// Can be called from any thread and more than once. It fails the waiting calls and stops the
// traffic, but leaves the descriptor open and the sinks registered until they are dropped or the
// link is destroyed.
void CBridgeLink::MarkLost() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lost = true;
    m_lostFlag->store(true);
    // Marks every waiting call as finished and failed, so each returns at once instead of sitting
    // out its deadline.
    for (auto& [id, p] : m_pending) {
      p.done = true;
      p.lost = true;
    }
  }
  m_changed.notify_all();
  // Ends a recv the receive thread is blocked in, so its loop finishes. Closing the descriptor is
  // left to the destructor.
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void CBridgeLink::ReceiveLoop() {
  CFrameAssembler assembler(m_settings.maxFrameBytes);
  // Not a limit on frame size: a frame larger than 65536 bytes is put together from several reads
  // by the assembler.
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the bridge closed its side in order, a negative value that the connection
    // failed; both end the link.
    if (n <= 0) break;
    // No MarkLost is needed on this path, because each way Consume returns false has gone through
    // ProtocolError.
    if (!Consume(assembler, buffer.data(), static_cast<std::size_t>(n))) return;
  }
  MarkLost();
}

// What recv returns has no relation to frames: one read may hold two frames and half of a third.
// The first two are handled here, and the half stays in the assembler until the next bytes arrive.
bool CBridgeLink::Consume(CFrameAssembler& assembler, const uint8_t* data, std::size_t size) {
  assembler.Feed(data, size);
  std::string text;
  for (;;) {
    const auto result = assembler.Next(text);
    if (result == CFrameAssembler::Result::kNeedMore) return true;
    if (result == CFrameAssembler::Result::kError) {
      // With a wrong length the start of the next frame is unknown too, so the stream cannot be
      // picked up again and the link has to close.
      ProtocolError(L"frame length out of bounds, link closed");
      return false;
    }
    Json::Value frame;
    std::string refusal;
    if (!platform::json::Parse(text, frame, &refusal, m_parseOptions)) {
      ProtocolError(platform::json::IsMalformed(refusal) ? std::wstring(L"malformed frame, link closed")
                                                         : L"frame refused (" + Utf8ToWide(refusal) + L"), link closed");
      return false;
    }
    if (!frame.isObject()) {
      ProtocolError(L"malformed frame, link closed");
      return false;
    }
    bool handled = false;
    // JsonCpp throws when a value is converted to a kind it does not fit, and a sink's callback
    // may throw as well. An exception leaving the receive thread would end the program, so it ends
    // only the link.
    try {
      handled = HandleFrame(frame);
    } catch (...) {
      ProtocolError(L"frame not understood, link closed");
    }
    if (!handled) return false;
  }
}

void CBridgeLink::AddSink(uint32_t cookie, IUnknown* sink, const std::wstring& iface) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto [slot, fresh] = m_sinks.emplace(cookie, Sink{sink, iface});
  // A cookie that is already registered keeps its first sink. The reference is taken only for a
  // new entry, so references and entries stay equal in number.
  if (fresh) sink->AddRef();
}

// Runs on the receive thread and tells frames apart by member: "re" is a reply and wakes a call,
// "cb" is a callback and goes to a sink. It returns false only after ProtocolError has closed the
// link.
bool CBridgeLink::HandleFrame(const Json::Value& frame) {
  if (frame.isMember("re")) {
    uint32_t id = 0;
    HRESULT hr = S_OK;
    if (!ReadU32(frame["re"], id) || !ReadHr(frame["hr"], hr)) {
      ProtocolError(L"malformed reply, link closed");
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_pending.find(id);
      if (it == m_pending.end()) return true;  // a reply nobody waits for (release, or late)
      Pending& p = it->second;
      // Registered here and not in Call, since the waiting thread may wake too late: a reply with
      // cookie 7 can be followed in the same read by a callback for cookie 7, which must already
      // find its sink.
      if (p.sink && SUCCEEDED(hr)) {
        const Json::Value& out = frame["out"];
        uint32_t cookie = 0;
        // Advise answers with "cookie" and DAdvise with "connection". Both land in the same map,
        // so within one link the two kinds share one set of numbers.
        if (out.isObject() && (ReadU32(out["cookie"], cookie) || ReadU32(out["connection"], cookie))) {
          auto [slot, fresh] = m_sinks.emplace(cookie, Sink{p.sink, p.sinkIface});
          if (fresh) p.sink->AddRef();
        }
      }
      // Reply first, then done, both under m_lock, so a waiter that sees done also sees the
      // complete reply.
      p.reply = frame;
      p.done = true;
    }
    m_changed.notify_all();
    return true;
  }
  if (frame.isMember("cb")) return Dispatch(frame);
  ProtocolError(L"frame is neither reply nor callback, link closed");
  return false;
}

// Values of a data callback. A value the protocol cannot carry skips its item.
struct ItemArrays {
  // The five vectors run in step: index i is the same item in each, so an item is added to all of
  // them or to none.
  std::vector<OPCHANDLE> handles;
  std::vector<VARIANT> values;
  std::vector<uint16_t> qualities;
  std::vector<FILETIME> times;
  std::vector<HRESULT> errors;
  // The values own their strings and arrays. Freeing them in the destructor also covers a callback
  // that throws.
  ~ItemArrays() {
    for (auto& v : values) VariantClear(&v);
  }
};

// Delivers one callback and sends its answer, on the receive thread. While a sink runs, no reply
// on this link is read, so a sink that makes a waiting call on the same link would block until
// that call's deadline and lose the link.
bool CBridgeLink::Dispatch(const Json::Value& frame) {
  uint32_t cb = 0;
  uint32_t cookie = 0;
  const Json::Value& args = frame["args"];
  const std::string iface = frame["iface"].isString() ? frame["iface"].asString() : std::string();
  const std::string method = frame["method"].isString() ? frame["method"].asString() : std::string();
  if (!ReadU32(frame["cb"], cb) || !ReadU32(frame["cookie"], cookie) || !args.isObject()) {
    ProtocolError(L"malformed callback, link closed");
    return false;
  }
  Sink sink;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sinks.find(cookie);
    // The name must match what the sink was registered with, because the casts below trust it to
    // say what the pointer really is.
    if (it != m_sinks.end() && WideToUtf8(it->second.iface) == iface) {
      sink = it->second;
      // Its own reference keeps the sink alive during the callback, even if another thread drops
      // the cookie meanwhile.
      sink.sink->AddRef();
    }
  }
  // A cookie without a sink is answered, not treated as a broken protocol: a callback may already
  // be on its way when the client unadvises.
  HRESULT result = CONNECT_E_NOCONNECTION;
  bool ok = true;
  if (sink.sink) {
    const uint32_t trans = U32Or(args["trans"], 0);
    const uint32_t group = U32Or(args["group"], 0);
    if (iface == "IOPCDataCallback") {
      auto* callback = static_cast<IOPCDataCallback*>(sink.sink);
      if (method == "OnDataChange" || method == "OnReadComplete") {
        const Json::Value& handles = args["client"];
        const Json::Value& values = args["values"];
        const Json::Value& qualities = args["qualities"];
        const Json::Value& times = args["times"];
        const Json::Value& errors = args["errors"];
        // The lists describe the same items by position, so lists of different lengths cannot be
        // paired. The loop below also tests only the first iterator for its end and relies on
        // equal sizes.
        ok = handles.isArray() && values.isArray() && qualities.isArray() && times.isArray() && errors.isArray() &&
             values.size() == handles.size() && qualities.size() == handles.size() &&
             times.size() == handles.size() && errors.size() == handles.size();
        if (ok) {
          ItemArrays a;
          a.handles.reserve(handles.size());
          a.values.reserve(handles.size());
          // Walked in step with iterators: indexing a JSON array is a map look-up per element.
          auto hi = handles.begin();
          auto vi = values.begin();
          auto qi = qualities.begin();
          auto ti = times.begin();
          auto ei = errors.begin();
          for (; hi != handles.end(); ++hi, ++vi, ++qi, ++ti, ++ei) {
            OPCHANDLE h = 0;
            uint32_t q = 0;
            FILETIME t;
            HRESULT e = S_OK;
            VARIANT v;
            // ReadVariant stands last on purpose. It is the only one of these that allocates, so
            // an item skipped for another field leaves nothing to free.
            if (!ReadU32(*hi, h) || !ReadU32(*qi, q) || q > 0xFFFF || !ReadFileTime(*ti, t) || !ReadHr(*ei, e) ||
                !ReadVariant(*vi, v)) {
              continue;
            }
            a.handles.push_back(h);
            // A plain copy that hands the value's memory to the vector; v must not be cleared
            // here, as ItemArrays does that.
            a.values.push_back(v);
            a.qualities.push_back(static_cast<uint16_t>(q));
            a.times.push_back(t);
            a.errors.push_back(e);
          }
          HRESULT mquality = S_OK;
          HRESULT merror = S_OK;
          ReadHr(args["mquality"], mquality);
          ReadHr(args["merror"], merror);
          // Counted after skipping: of three items with one unreadable value, the sink is told of
          // two.
          const auto count = static_cast<uint32_t>(a.handles.size());
          result = method == "OnDataChange"
                       ? callback->OnDataChange(trans, group, mquality, merror, count, a.handles.data(), a.values.data(),
                                                a.qualities.data(), a.times.data(), a.errors.data())
                       : callback->OnReadComplete(trans, group, mquality, merror, count, a.handles.data(),
                                                  a.values.data(), a.qualities.data(), a.times.data(), a.errors.data());
        }
      } else if (method == "OnWriteComplete") {
        const Json::Value& handles = args["client"];
        const Json::Value& errors = args["errors"];
        ok = handles.isArray() && errors.isArray() && handles.size() == errors.size();
        if (ok) {
          std::vector<OPCHANDLE> h;
          std::vector<HRESULT> e;
          for (Json::ArrayIndex i = 0; i < handles.size(); ++i) {
            OPCHANDLE one = 0;
            HRESULT err = S_OK;
            // As with data callbacks, an unreadable entry costs only its own item, and the two
            // vectors stay in step.
            if (!ReadU32(handles[i], one) || !ReadHr(errors[i], err)) continue;
            h.push_back(one);
            e.push_back(err);
          }
          HRESULT merror = S_OK;
          ReadHr(args["merror"], merror);
          result = callback->OnWriteComplete(trans, group, merror, static_cast<uint32_t>(h.size()), h.data(), e.data());
        }
      } else if (method == "OnCancelComplete") {
        result = callback->OnCancelComplete(trans, group);
      } else {
        result = E_NOTIMPL;
      }
    } else if (iface == "IOPCShutdown") {
      const std::wstring reason = args["reason"].isString() ? Utf8ToWide(args["reason"].asString()) : std::wstring();
      result = static_cast<IOPCShutdown*>(sink.sink)->ShutdownRequest(reason.c_str());
    } else if (iface == "IAdviseSink" && method == "OnDataChange") {
      std::string bytes;
      ok = args["format"].isString() && args["data"].isString() && Base64Decode(args["data"].asString(), bytes);
      if (ok) {
        // The format travels by name, since the number is whatever registration returns on this
        // side. DAdvise sends the name for the same reason.
        const std::wstring formatName = Utf8ToWide(args["format"].asString());
        FORMATETC format{RegisterClipboardFormat(formatName.c_str()), nullptr, DVASPECT_CONTENT, -1,
                         U32Or(args["tymed"], TYMED_HGLOBAL)};
        STGMEDIUM medium;
        medium.tymed = format.tymed;
        medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (medium.hGlobal) {
          if (!bytes.empty()) std::memcpy(GlobalLock(medium.hGlobal), bytes.data(), bytes.size());
          static_cast<IAdviseSink*>(sink.sink)->OnDataChange(&format, &medium);
          // The block belongs to this method and is gone after the callback, so a sink must copy
          // what it wants to keep.
          GlobalFree(medium.hGlobal);
        }
        result = S_OK;
      }
    } else {
      result = E_NOTIMPL;
    }
    sink.sink->Release();
  }
  // Judged only after the sink's reference has been given back, so a malformed callback does not
  // leave one behind.
  if (!ok) {
    ProtocolError(L"malformed callback arguments, link closed");
    return false;
  }
  Json::Value answer(Json::objectValue);
  // Echoes the callback's number, by which the bridge can match the answer to what it sent.
  answer["cbre"] = cb;
  answer["hr"] = HrJson(result);
  if (!SendFrame(answer)) MarkLost();
  return true;
}

// ---- local enumerators ---------------------------------------------------------------------------

template <class Interface, class Element, class Derived>
class CEnumerator : public Interface {
 public:
  // The position is a parameter for the sake of Clone, which starts a copy where the original
  // stands.
  explicit CEnumerator(std::vector<Element> items, std::size_t position = 0)
      : m_items(std::move(items)), m_position(position) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_INVALIDARG;
    // The template has no interface id of its own at hand, so the id is compared by its registered
    // name with the one each specialisation of Name returns.
    if (iid == IID_IUnknown || InterfaceName(iid) == Name()) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    // The value is taken from the atomic decrement itself; reading m_refs afterwards could let two
    // threads both see zero.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Skip(uint32_t count) override {
    const std::size_t left = m_items.size() - m_position;
    // Stops at the end so that m_position never exceeds the size, which the subtraction above
    // depends on. With two items left, Skip(5) moves by two and returns S_FALSE.
    m_position += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_position = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** copy) override {
    if (!copy) return E_INVALIDARG;
    *copy = new (std::nothrow) Derived(m_items, m_position);
    return *copy ? S_OK : E_OUTOFMEMORY;
  }

 protected:
  static std::wstring Name();
  std::vector<Element> m_items;
  std::size_t m_position;
  // Starts at one, which is the reference the creator hands to its caller.
  std::atomic<uint32_t> m_refs{1};
};

// Declared ahead because the specialisations of Name below need the class names, and these must be
// declared before the classes bring the template into use.
class CEnumStrings;
class CEnumGuids;
template <>
std::wstring CEnumerator<IEnumString, std::wstring, CEnumStrings>::Name() {
  return L"IEnumString";
}
template <>
std::wstring CEnumerator<IEnumGUID, GUID, CEnumGuids>::Name() {
  return L"IEnumGUID";
}

class CEnumStrings final : public CEnumerator<IEnumString, std::wstring, CEnumStrings> {
 public:
  using CEnumerator::CEnumerator;
  // Copies up to count texts, each in task memory the caller frees. With three items, position 2
  // and a count of 5, it returns one text, sets fetched to 1 and answers S_FALSE.
  HRESULT Next(uint32_t count, LPOLESTR* texts, uint32_t* fetched) override {
    if (!texts) return E_INVALIDARG;
    uint32_t n = 0;
    while (n < count && m_position < m_items.size()) texts[n++] = CoTaskMemStrDup(m_items[m_position++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
};

class CEnumGuids final : public CEnumerator<IEnumGUID, GUID, CEnumGuids> {
 public:
  using CEnumerator::CEnumerator;
  HRESULT Next(uint32_t count, GUID* guids, uint32_t* fetched) override {
    if (!guids) return E_INVALIDARG;
    uint32_t n = 0;
    while (n < count && m_position < m_items.size()) guids[n++] = m_items[m_position++];
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
};

// ---- proxies -------------------------------------------------------------------------------------

class CBridgeConnectionPoint final : public IConnectionPoint {
 public:
  // Known only on this side: it has no object number of its own and speaks under that of its
  // container. Its Release therefore sends nothing to the bridge.
  CBridgeConnectionPoint(std::shared_ptr<CBridgeLink> link, uint32_t obj, IID iid)
      : m_link(std::move(link)), m_obj(obj), m_iid(iid) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
      *object = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  // Asks the sink for the wanted interface, tells the bridge, and lets the link register the sink
  // when the successful reply comes in. The cookie returned is the bridge's own and is later the
  // key for Unadvise.
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    void* typed = nullptr;
    if (FAILED(sink->QueryInterface(m_iid, &typed)) || !typed) return CONNECT_E_CANNOTCONNECT;
    // The registered pointer must be the sink interface's own IUnknown base.
    IUnknown* asUnknown = nullptr;
    if (m_iid == IID_IOPCDataCallback) {
      // typed is a void pointer to exactly this interface, so it must first be cast to that type;
      // only then does the conversion to IUnknown give the base that Dispatch casts back from.
      asUnknown = static_cast<IOPCDataCallback*>(typed);
    } else if (m_iid == IID_IOPCShutdown) {
      asUnknown = static_cast<IOPCShutdown*>(typed);
    } else {
      static_cast<IUnknown*>(typed)->Release();
      return CONNECT_E_CANNOTCONNECT;
    }
    Json::Value request(Json::objectValue);
    request["op"] = "call";
    request["obj"] = m_obj;
    request["iface"] = "IConnectionPoint";
    request["method"] = "Advise";
    request["args"]["iid"] = WideToUtf8(InterfaceName(m_iid));
    Json::Value reply;
    const HRESULT hr = m_link->Call(request, &reply, asUnknown, InterfaceName(m_iid));
    // Gives back the reference from QueryInterface. If the call succeeded, the link holds one of
    // its own by now.
    asUnknown->Release();
    if (SUCCEEDED(hr) && !ReadU32(Field(Field(reply, "out"), "cookie"), *cookie)) {
      m_link->ProtocolError(L"Advise without cookie, link closed");
      return HRESULT_RPC_S_CALL_FAILED;
    }
    return hr;
  }

  HRESULT Unadvise(uint32_t cookie) override {
    Json::Value request(Json::objectValue);
    request["op"] = "call";
    request["obj"] = m_obj;
    request["iface"] = "IConnectionPoint";
    request["method"] = "Unadvise";
    request["args"]["iid"] = WideToUtf8(InterfaceName(m_iid));
    request["args"]["cookie"] = cookie;
    const HRESULT hr = m_link->Call(request, nullptr);
    // Done after the call, so that callbacks sent before the bridge handled the request still find
    // the sink, and done whatever the result, so that a lost link does not keep the sink.
    m_link->DropSink(cookie);
    return hr;
  }

 private:
  // Private, so that the object can end only through Release.
  ~CBridgeConnectionPoint() override = default;
  std::shared_ptr<CBridgeLink> m_link;
  uint32_t m_obj;
  IID m_iid;
  std::atomic<uint32_t> m_refs{1};
};

// One object on the bridge (a server, a server list, a group). Which interfaces it has is the
// bridge's answer to QueryInterface.
class CBridgeObject final : public IOPCServer,
                            public IOPCCommon,
                            public IConnectionPointContainer,
                            public IOPCItemProperties,
                            public IOPCBrowseServerAddressSpace,
                            public IOPCServerList,
                            public IOPCGroupStateMgt,
                            public IOPCPublicGroupStateMgt,
                            public IOPCItemMgt,
                            public IOPCSyncIO,
                            public IOPCAsyncIO,
                            public IDataObject,
                            public IOPCAsyncIO2 {
 public:
  // refs is the number of references the maker already counts as its own, which is one in both
  // places that create an object.
  CBridgeObject(std::shared_ptr<CBridgeLink> link, uint32_t obj, uint32_t refs)
      : m_link(std::move(link)), m_obj(obj), m_refs(refs) {}

  std::shared_ptr<const std::atomic<bool>> LinkLostFlag() const { return m_link->LostFlag(); }

  void Known(const std::wstring& iface, HRESULT hr) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_known[iface] = hr;
  }

  // Says only which interfaces this class can present, not which ones the bridge object has, and
  // adds no reference. Each base has its own address inside the object, so a pointer of one
  // interface must not be reused for another.
  void* Cast(const IID& iid) {
    // The class has many IUnknown bases; taking the same one each time gives the object a single
    // identity for pointer comparison.
    if (iid == IID_IUnknown) return static_cast<IUnknown*>(static_cast<IOPCServer*>(this));
    if (iid == IID_IOPCServer) return static_cast<IOPCServer*>(this);
    if (iid == IID_IOPCCommon) return static_cast<IOPCCommon*>(this);
    if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    if (iid == IID_IOPCItemProperties) return static_cast<IOPCItemProperties*>(this);
    if (iid == IID_IOPCBrowseServerAddressSpace) return static_cast<IOPCBrowseServerAddressSpace*>(this);
    if (iid == IID_IOPCServerList) return static_cast<IOPCServerList*>(this);
    if (iid == IID_IOPCGroupStateMgt) return static_cast<IOPCGroupStateMgt*>(this);
    if (iid == IID_IOPCPublicGroupStateMgt) return static_cast<IOPCPublicGroupStateMgt*>(this);
    if (iid == IID_IOPCItemMgt) return static_cast<IOPCItemMgt*>(this);
    if (iid == IID_IOPCSyncIO) return static_cast<IOPCSyncIO*>(this);
    if (iid == IID_IOPCAsyncIO) return static_cast<IOPCAsyncIO*>(this);
    if (iid == IID_IDataObject) return static_cast<IDataObject*>(this);
    if (iid == IID_IOPCAsyncIO2) return static_cast<IOPCAsyncIO2*>(this);
    return nullptr;
  }

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    void* cast = Cast(iid);
    if (!cast) return E_NOINTERFACE;
    // IUnknown needs no question to the bridge. For the others the answer comes from m_known or,
    // the first time, from a "qi" request.
    if (iid != IID_IUnknown) {
      const std::wstring name = InterfaceName(iid);
      HRESULT hr = S_OK;
      bool cached = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_known.find(name);
        if (it != m_known.end()) {
          hr = it->second;
          cached = true;
        }
      }
      if (!cached) {
        Json::Value request(Json::objectValue);
        request["op"] = "qi";
        request["obj"] = m_obj;
        request["iid"] = WideToUtf8(name);
        // Made without holding m_lock, as it may take up to the call deadline. Two threads may
        // then ask the same question, which costs a request but no more.
        hr = m_link->Call(request, nullptr);
        // Only the bridge's own answers are kept; a transport failure may pass.
        if (hr == S_OK || hr == E_NOINTERFACE) Known(name, hr);
      }
      if (FAILED(hr)) return hr;
    }
    *object = cast;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) {
      // The created object needs no request: its link closes once the last proxy that shares it is
      // gone. Groups share the same link and must be given back one by one.
      if (m_obj != kCreatedObject) {
        Json::Value request(Json::objectValue);
        request["op"] = "release";
        request["obj"] = m_obj;
        m_link->Send(request);
      }
      delete this;
    }
    return left;
  }

  // IOPCServer
  HRESULT AddGroup(LPCWSTR name, BOOL active, uint32_t requestedUpdateRate, OPCHANDLE clientGroup, int32_t* timeBias,
                   float* percentDeadband, LCID lcid, OPCHANDLE* serverGroup, uint32_t* revisedUpdateRate,
                   REFIID iid, IUnknown** group) override {
    // timeBias and percentDeadband may be null and are then sent as 0.
    if (!serverGroup || !revisedUpdateRate || !group) return E_INVALIDARG;
    *group = nullptr;
    Json::Value args(Json::objectValue);
    args["name"] = TextJson(name);
    args["active"] = active != 0;
    args["rate"] = requestedUpdateRate;
    args["client"] = clientGroup;
    args["bias"] = timeBias ? *timeBias : 0;
    args["deadband"] = percentDeadband ? static_cast<double>(*percentDeadband) : 0.0;
    args["lcid"] = lcid;
    args["iid"] = WideToUtf8(InterfaceName(iid));
    Json::Value out;
    const HRESULT hr = Invoke("IOPCServer", "AddGroup", std::move(args), out);
    if (FAILED(hr)) return hr;
    *serverGroup = U32Or(out["server"], 0);
    *revisedUpdateRate = U32Or(out["rate"], requestedUpdateRate);
    uint32_t obj = 0;
    if (ReadU32(out["obj"], obj)) {
      // The new proxy uses the same link under its own object number, and its one reference
      // belongs to the caller.
      auto* made = new (std::nothrow) CBridgeObject(m_link, obj, 1);
      if (!made) return E_OUTOFMEMORY;
      *group = static_cast<IUnknown*>(static_cast<IOPCServer*>(made));
    }
    return hr;
  }
  HRESULT GetErrorString(HRESULT error, LCID lcid, LPWSTR* text) override {
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    Json::Value args(Json::objectValue);
    args["error"] = HrJson(error);
    args["lcid"] = lcid;
    Json::Value out;
    const HRESULT hr = Invoke("IOPCServer", "GetErrorString", std::move(args), out);
    if (SUCCEEDED(hr)) *text = TaskText(out["text"]);
    return hr;
  }
  HRESULT GetStatus(OPCSERVERSTATUS** status) override {
    if (!status) return E_INVALIDARG;
    *status = nullptr;
    Json::Value out;
    const HRESULT hr = Invoke("IOPCServer", "GetStatus", Json::Value(Json::objectValue), out);
    if (FAILED(hr)) return hr;
    // Read through Field, which accepts a status that is missing or no object. Members that cannot
    // be read get the defaults below, so the call still succeeds.
    const Json::Value& s = Field(out, "status");
    auto* made = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    if (!made) return E_OUTOFMEMORY;
    // Task memory comes uninitialised. ReadFileTime does not write on failure, so without this a
    // missing time would be random bytes.
    new (made) OPCSERVERSTATUS{};
    ReadFileTime(Field(s, "start"), made->ftStartTime);
    ReadFileTime(Field(s, "current"), made->ftCurrentTime);
    ReadFileTime(Field(s, "update"), made->ftLastUpdateTime);
    made->dwServerState = static_cast<OPCSERVERSTATE>(U32Or(Field(s, "state"), OPC_STATUS_RUNNING));
    made->dwGroupCount = U32Or(Field(s, "groups"), 0);
    made->dwBandWidth = U32Or(Field(s, "bandwidth"), 0);
    made->wMajorVersion = static_cast<uint16_t>(U32Or(Field(s, "major"), 0));
    made->wMinorVersion = static_cast<uint16_t>(U32Or(Field(s, "minor"), 0));
    made->wBuildNumber = static_cast<uint16_t>(U32Or(Field(s, "build"), 0));
    // A separate task allocation inside the structure; the caller frees it as well as the
    // structure.
    made->szVendorInfo = TaskText(Field(s, "vendor"));
    *status = made;
    return hr;
  }
  HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) override {
    Json::Value args(Json::objectValue);
    args["server"] = serverGroup;
    args["force"] = force != 0;
    Json::Value out;
    return Invoke("IOPCServer", "RemoveGroup", std::move(args), out);
  }

  // IOPCCommon
  HRESULT GetErrorString(HRESULT error, LPWSTR* text) override {
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    Json::Value args(Json::objectValue);
    args["error"] = HrJson(error);
    Json::Value out;
    const HRESULT hr = Invoke("IOPCCommon", "GetErrorString", std::move(args), out);
    if (SUCCEEDED(hr)) *text = TaskText(out["text"]);
    return hr;
  }
  HRESULT SetClientName(LPCWSTR name) override {
    Json::Value args(Json::objectValue);
    args["name"] = TextJson(name);
    Json::Value out;
    return Invoke("IOPCCommon", "SetClientName", std::move(args), out);
  }

  // IConnectionPointContainer
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    const std::wstring name = InterfaceName(iid);
    // Requests name interfaces as text, so an id without a name cannot be asked for.
    if (name.empty()) return CONNECT_E_NOCONNECTION;
    Json::Value args(Json::objectValue);
    args["iid"] = WideToUtf8(name);
    Json::Value out;
    const HRESULT hr = Invoke("IConnectionPointContainer", "FindConnectionPoint", std::move(args), out);
    // The bridge is asked first, so a local connection point exists only for an interface it
    // confirmed.
    if (FAILED(hr)) return hr;
    *point = new (std::nothrow) CBridgeConnectionPoint(m_link, m_obj, iid);
    return *point ? S_OK : E_OUTOFMEMORY;
  }

  // IOPCBrowseServerAddressSpace
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override {
    Json::Value args(Json::objectValue);
    args["direction"] = static_cast<unsigned>(direction);
    args["name"] = TextJson(name);
    Json::Value out;
    return Invoke("IOPCBrowseServerAddressSpace", "ChangeBrowsePosition", std::move(args), out);
  }
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataType, uint32_t accessRights,
                           IEnumString** ids) override {
    if (!ids) return E_INVALIDARG;
    *ids = nullptr;
    Json::Value args(Json::objectValue);
    args["type"] = static_cast<unsigned>(type);
    args["filter"] = TextJson(filter);
    args["vt"] = static_cast<unsigned>(dataType);
    args["rights"] = accessRights;
    Json::Value out;
    const HRESULT hr = Invoke("IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs", std::move(args), out);
    // A success without a list is passed on with *ids null, so callers have to check the pointer
    // as well as the result.
    if (FAILED(hr) || !out["ids"].isArray()) return hr;
    std::vector<std::wstring> list;
    for (const auto& id : out["ids"]) {
      if (id.isString()) list.push_back(Utf8ToWide(id.asString()));
    }
    *ids = new (std::nothrow) CEnumStrings(std::move(list));
    // Returns the bridge's own success code rather than S_OK, so that a code such as S_FALSE
    // reaches the caller.
    return *ids ? hr : E_OUTOFMEMORY;
  }

  // IOPCServerList
  HRESULT EnumClassesOfCategories(uint32_t implementedCount, const CATID* implemented, uint32_t requiredCount,
                                  const CATID* required, IEnumGUID** classes) override {
    if (!classes) return E_INVALIDARG;
    *classes = nullptr;
    Json::Value args(Json::objectValue);
    args["implemented"] = Json::Value(Json::arrayValue);
    args["required"] = Json::Value(Json::arrayValue);
    // A null array counts as an empty list whatever its count says.
    for (uint32_t i = 0; implemented && i < implementedCount; ++i) args["implemented"].append(WideToUtf8(GuidToString(implemented[i])));
    for (uint32_t i = 0; required && i < requiredCount; ++i) args["required"].append(WideToUtf8(GuidToString(required[i])));
    Json::Value out;
    const HRESULT hr = Invoke("IOPCServerList", "EnumClassesOfCategories", std::move(args), out);
    if (FAILED(hr)) return hr;
    std::vector<GUID> list;
    for (const auto& text : out["clsids"]) {
      GUID g;
      if (text.isString() && GuidFromString(Utf8ToWide(text.asString()), g)) list.push_back(g);
    }
    *classes = new (std::nothrow) CEnumGuids(std::move(list));
    return *classes ? hr : E_OUTOFMEMORY;
  }
  HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
    if (!progId || !userType) return E_INVALIDARG;
    *progId = nullptr;
    *userType = nullptr;
    Json::Value args(Json::objectValue);
    args["clsid"] = WideToUtf8(GuidToString(clsid));
    Json::Value out;
    const HRESULT hr = Invoke("IOPCServerList", "GetClassDetails", std::move(args), out);
    if (FAILED(hr)) return hr;
    *progId = TaskText(out["progid"]);
    *userType = TaskText(out["user"]);
    return hr;
  }

  // IOPCGroupStateMgt
  HRESULT GetState(uint32_t* updateRate, BOOL* active, LPWSTR* name, int32_t* timeBias, float* percentDeadband,
                   LCID* lcid, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) override {
    if (!updateRate || !active || !name || !timeBias || !percentDeadband || !lcid || !clientGroup || !serverGroup) {
      return E_INVALIDARG;
    }
    *name = nullptr;
    Json::Value out;
    const HRESULT hr = Invoke("IOPCGroupStateMgt", "GetState", Json::Value(Json::objectValue), out);
    // On failure only name has been written, as null; the other outputs keep what the caller had
    // in them.
    if (FAILED(hr)) return hr;
    *updateRate = U32Or(out["rate"], 0);
    *active = out["active"].isBool() ? (out["active"].asBool() ? 1 : 0) : 0;
    *name = TaskText(out["name"]);
    *timeBias = out["bias"].isInt() ? out["bias"].asInt() : 0;
    *percentDeadband = out["deadband"].isNumeric() ? static_cast<float>(out["deadband"].asDouble()) : 0.0f;
    *lcid = U32Or(out["lcid"], 0);
    *clientGroup = U32Or(out["client"], 0);
    *serverGroup = U32Or(out["server"], 0);
    return hr;
  }

  // IOPCItemMgt
  HRESULT AddItems(uint32_t count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) override {
    if (!results || !errors || (count > 0 && !items)) return E_INVALIDARG;
    *results = nullptr;
    *errors = nullptr;
    Json::Value args(Json::objectValue);
    args["items"] = Json::Value(Json::arrayValue);
    for (uint32_t i = 0; i < count; ++i) {
      Json::Value item(Json::objectValue);
      item["path"] = TextJson(items[i].szAccessPath);
      item["id"] = TextJson(items[i].szItemID);
      item["active"] = items[i].bActive != 0;
      item["client"] = items[i].hClient;
      item["vt"] = static_cast<unsigned>(items[i].vtRequestedDataType);
      args["items"].append(item);
    }
    Json::Value out;
    const HRESULT hr = Invoke("IOPCItemMgt", "AddItems", std::move(args), out);
    if (FAILED(hr)) return hr;  // a failed call returns no arrays
    const Json::Value& list = out["results"];
    // TaskErrors is tested last: if either check fails, no error array has been allocated and
    // there is nothing to free. Both lists must match count, as the caller indexes them by item.
    if (!list.isArray() || list.size() != count || !TaskErrors(out["errors"], count, errors)) {
      return BadReply(L"AddItems");
    }
    if (count > 0) {
      auto* made = static_cast<OPCITEMRESULT*>(CoTaskMemAlloc(sizeof(OPCITEMRESULT) * count));
      if (!made) {
        // The error array already exists at this point; it is taken back so that a failed call
        // returns no arrays.
        CoTaskMemFree(*errors);
        *errors = nullptr;
        return E_OUTOFMEMORY;
      }
      for (uint32_t i = 0; i < count; ++i) {
        new (&made[i]) OPCITEMRESULT{};
        made[i].hServer = U32Or(Field(list[i], "server"), 0);
        made[i].vtCanonicalDataType = static_cast<VARTYPE>(U32Or(Field(list[i], "vt"), VT_EMPTY));
        made[i].dwAccessRights = U32Or(Field(list[i], "rights"), 0);
      }
      *results = made;
    }
    return hr;
  }
  HRESULT RemoveItems(uint32_t count, OPCHANDLE* serverHandles, HRESULT** errors) override {
    if (!errors || (count > 0 && !serverHandles)) return E_INVALIDARG;
    *errors = nullptr;
    Json::Value args(Json::objectValue);
    args["server"] = HandlesJson(count, serverHandles);
    Json::Value out;
    const HRESULT hr = Invoke("IOPCItemMgt", "RemoveItems", std::move(args), out);
    if (FAILED(hr)) return hr;  // a failed call returns no arrays
    if (!TaskErrors(out["errors"], count, errors)) return BadReply(L"RemoveItems");
    return hr;
  }

  // IOPCSyncIO
  HRESULT Read(OPCDATASOURCE source, uint32_t count, OPCHANDLE* serverHandles, OPCITEMSTATE** values,
               HRESULT** errors) override {
    if (!values || !errors || (count > 0 && !serverHandles)) return E_INVALIDARG;
    *values = nullptr;
    *errors = nullptr;
    Json::Value args(Json::objectValue);
    args["source"] = static_cast<unsigned>(source);
    args["server"] = HandlesJson(count, serverHandles);
    Json::Value out;
    const HRESULT hr = Invoke("IOPCSyncIO", "Read", std::move(args), out);
    if (FAILED(hr)) return hr;  // a failed call returns no arrays
    const Json::Value& states = out["states"];
    if (!states.isArray() || states.size() != count || !TaskErrors(out["errors"], count, errors)) {
      return BadReply(L"Read");
    }
    if (count > 0) {
      auto* made = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(sizeof(OPCITEMSTATE) * count));
      if (!made) {
        CoTaskMemFree(*errors);
        *errors = nullptr;
        return E_OUTOFMEMORY;
      }
      for (uint32_t i = 0; i < count; ++i) {
        new (&made[i]) OPCITEMSTATE{};
        const Json::Value& s = states[i];
        made[i].hClient = U32Or(Field(s, "client"), 0);
        ReadFileTime(Field(s, "time"), made[i].ftTimeStamp);
        // A missing quality counts as bad, so a value does not pass as good merely because the
        // bridge left the member out.
        made[i].wQuality = static_cast<uint16_t>(U32Or(Field(s, "quality"), OPC_QUALITY_BAD));
        // A value the protocol cannot carry is not passed on as read.
        const Json::Value& value = Field(s, "value");
        // An unreadable value turns the item's success into DISP_E_BADVARTYPE, while the call as a
        // whole still succeeds. An error the bridge reported for the item is kept, and a missing
        // value changes nothing.
        if (!value.isNull() && !ReadVariant(value, made[i].vDataValue) && SUCCEEDED((*errors)[i])) {
          (*errors)[i] = DISP_E_BADVARTYPE;
        }
      }
      *values = made;
    }
    return hr;
  }
  HRESULT Write(uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, HRESULT** errors) override {
    if (!errors || (count > 0 && (!serverHandles || !values))) return E_INVALIDARG;
    *errors = nullptr;
    Json::Value args(Json::objectValue);
    args["server"] = HandlesJson(count, serverHandles);
    args["values"] = ValuesJson(count, values);
    Json::Value out;
    const HRESULT hr = Invoke("IOPCSyncIO", "Write", std::move(args), out);
    if (FAILED(hr)) return hr;  // a failed call returns no arrays
    if (!TaskErrors(out["errors"], count, errors)) return BadReply(L"Write");
    return hr;
  }

  // IOPCAsyncIO2
  HRESULT Read(uint32_t count, OPCHANDLE* serverHandles, uint32_t transactionId, uint32_t* cancelId,
               HRESULT** errors) override {
    if (!errors || !cancelId || (count > 0 && !serverHandles)) return E_INVALIDARG;
    *errors = nullptr;
    Json::Value args(Json::objectValue);
    args["server"] = HandlesJson(count, serverHandles);
    args["trans"] = transactionId;
    Json::Value out;
    // This reply only accepts the request and reports per-item errors. The values come later
    // through OnReadComplete, which carries the transaction number sent here.
    const HRESULT hr = Invoke("IOPCAsyncIO2", "Read", std::move(args), out);
    *cancelId = U32Or(out["cancel"], 0);
    if (FAILED(hr)) return hr;  // a failed call returns no arrays
    if (!TaskErrors(out["errors"], count, errors)) return BadReply(L"Read");
    return hr;
  }
  HRESULT Write(uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, uint32_t transactionId, uint32_t* cancelId,
                HRESULT** errors) override {
    if (!errors || !cancelId || (count > 0 && (!serverHandles || !values))) return E_INVALIDARG;
    *errors = nullptr;
    Json::Value args(Json::objectValue);
    args["server"] = HandlesJson(count, serverHandles);
    args["values"] = ValuesJson(count, values);
    args["trans"] = transactionId;
    Json::Value out;
    const HRESULT hr = Invoke("IOPCAsyncIO2", "Write", std::move(args), out);
    *cancelId = U32Or(out["cancel"], 0);
    if (FAILED(hr)) return hr;  // a failed call returns no arrays
    if (!TaskErrors(out["errors"], count, errors)) return BadReply(L"Write");
    return hr;
  }
  // Has no item list and thus no error array. The cancel id is 0 when the call fails or the reply
  // has none.
  HRESULT Refresh2(OPCDATASOURCE source, uint32_t transactionId, uint32_t* cancelId) override {
    if (!cancelId) return E_INVALIDARG;
    Json::Value args(Json::objectValue);
    args["source"] = static_cast<unsigned>(source);
    args["trans"] = transactionId;
    Json::Value out;
    const HRESULT hr = Invoke("IOPCAsyncIO2", "Refresh2", std::move(args), out);
    *cancelId = U32Or(out["cancel"], 0);
    return hr;
  }

  // IDataObject
  HRESULT DAdvise(FORMATETC* format, uint32_t advf, IAdviseSink* sink, uint32_t* connection) override {
    if (!format || !sink || !connection) return E_INVALIDARG;
    *connection = 0;
    const std::wstring formatName = ClipboardFormatName(format->cfFormat);
    if (formatName.empty()) return DV_E_FORMATETC;
    Json::Value request(Json::objectValue);
    request["op"] = "call";
    request["obj"] = m_obj;
    request["iface"] = "IDataObject";
    request["method"] = "DAdvise";
    Json::Value& args = request["args"];
    args["format"] = WideToUtf8(formatName);
    args["aspect"] = format->dwAspect;
    args["index"] = format->lindex;
    args["tymed"] = format->tymed;
    args["advf"] = advf;
    Json::Value reply;
    // The sink is converted from IAdviseSink to its IUnknown base, and the name tells Dispatch
    // which cast leads back. The link keeps its own reference under the returned connection
    // number.
    const HRESULT hr = m_link->Call(request, &reply, static_cast<IUnknown*>(sink), L"IAdviseSink");
    if (SUCCEEDED(hr) && !ReadU32(Field(Field(reply, "out"), "connection"), *connection)) return BadReply(L"DAdvise");
    return hr;
  }
  HRESULT DUnadvise(uint32_t connection) override {
    Json::Value args(Json::objectValue);
    args["connection"] = connection;
    Json::Value out;
    const HRESULT hr = Invoke("IDataObject", "DUnadvise", std::move(args), out);
    // The same order as in Unadvise: the bridge is told first, and the sink is dropped whatever it
    // answers.
    m_link->DropSink(connection);
    return hr;
  }

 private:
  ~CBridgeObject() override = default;

  HRESULT Invoke(const char* iface, const char* method, Json::Value args, Json::Value& out) {
    Json::Value request(Json::objectValue);
    request["op"] = "call";
    request["obj"] = m_obj;
    request["iface"] = iface;
    request["method"] = method;
    request["args"] = std::move(args);
    Json::Value reply;
    const HRESULT hr = m_link->Call(std::move(request), &reply);
    const Json::Value& given = Field(reply, "out");
    // out becomes an object even when the call failed or the reply has no outputs, so callers may
    // index it by name without testing the result first; indexing another kind of value could
    // throw.
    out = given.isObject() ? given : Json::Value(Json::objectValue);
    return hr;
  }

  // Closes the link, and with it each object that shares it, because a reply of the wrong shape
  // means the two sides no longer agree on the protocol.
  HRESULT BadReply(const wchar_t* method) {
    m_link->ProtocolError(std::wstring(L"reply to ") + method + L" does not match the request, link closed");
    return HRESULT_RPC_S_CALL_FAILED;
  }

  static Json::Value ValuesJson(uint32_t count, const VARIANT* values) {
    Json::Value out(Json::arrayValue);
    for (uint32_t i = 0; i < count; ++i) out.append(WriteVariant(values[i]));
    return out;
  }

  std::shared_ptr<CBridgeLink> m_link;
  const uint32_t m_obj;
  std::atomic<uint32_t> m_refs;
  // Guards m_known only. It is a different lock from the link's and is not held during a call.
  std::mutex m_lock;
  // The bridge's answers by interface name, refusals included, so repeated queries need no further
  // request.
  std::map<std::wstring, HRESULT> m_known;
};

}  // namespace

void SetLogSink(LogSink sink) { g_logSink = sink; }

CallCancelScope::CallCancelScope(std::function<bool()> cancelled)
    : m_cancelled(std::move(cancelled)), m_outer(t_cancelScope) {
  // Scopes nest: the new one hides the outer until it is destroyed. They must end in reverse order
  // and on the thread that made them, which a local variable ensures.
  t_cancelScope = this;
}

CallCancelScope::~CallCancelScope() { t_cancelScope = m_outer; }

bool CallCancelled() {
  const CallCancelScope* scope = t_cancelScope;
  // Only the innermost scope is asked, and a scope with an empty function does not cancel. The
  // receive thread does not see the scope of a thread waiting in Call, because the pointer is
  // thread-local.
  return scope && scope->m_cancelled && scope->m_cancelled();
}

std::shared_ptr<const std::atomic<bool>> LinkLostFlag(IUnknown* object) {
  // Gives null for a null pointer and for objects of another class, so the function can be handed
  // any IUnknown and then returns an empty pointer.
  auto* proxy = dynamic_cast<CBridgeObject*>(object);
  return proxy ? proxy->LinkLostFlag() : nullptr;
}

bool ReceiveBytesForTesting(const uint8_t* data, std::size_t size, std::size_t pieceBytes, const TestSinks& sinks) {
  // Never opened, so it has no socket and no receive thread; the bytes go straight to Consume on
  // this thread. Answers to callbacks fail to send on descriptor -1, which marks the link lost but
  // does not change the result.
  CBridgeLink link("127.0.0.1");
  // The cookies are fixed: frames must use 1 for data, 2 for shutdown and 3 for advise callbacks
  // to reach a sink.
  if (sinks.data) link.AddSink(1, sinks.data, L"IOPCDataCallback");
  if (sinks.shutdown) link.AddSink(2, sinks.shutdown, L"IOPCShutdown");
  if (sinks.advise) link.AddSink(3, sinks.advise, L"IAdviseSink");
  CFrameAssembler assembler(link.MaxFrameBytes());
  // Zero means everything in one piece. The lower bound of 1 keeps the step from being zero; ten
  // bytes in pieces of four are fed as 4, 4 and 2.
  const std::size_t piece = pieceBytes > 0 ? pieceBytes : std::max<std::size_t>(size, 1);
  for (std::size_t at = 0; at < size; at += piece) {
    if (!link.Consume(assembler, data + at, std::min(piece, size - at))) return false;
  }
  return true;
}

}  // namespace opcda

using opcda::CBridgeLink;
using opcda::CBridgeObject;

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  *clsid = GUID_NULL;
  // A link for this one question to the local bridge; it closes when the function returns.
  auto link = std::make_shared<CBridgeLink>("127.0.0.1");
  HRESULT hr = link->Open();
  if (FAILED(hr)) return hr;
  Json::Value request(Json::objectValue);
  request["op"] = "progid";
  request["progid"] = platform::text::WideToUtf8(progId);
  Json::Value reply;
  hr = link->Call(request, &reply);
  if (FAILED(hr)) return hr;
  // Stands directly in the reply, not under "out" as the outputs of method calls do.
  const Json::Value& text = opcda::Field(reply, "clsid");
  if (!text.isString() || !GuidFromString(platform::text::Utf8ToWide(text.asString()), *clsid)) {
    link->ProtocolError(L"progid reply without a class id, link closed");
    return HRESULT_RPC_S_CALL_FAILED;
  }
  return S_OK;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, uint32_t, COSERVERINFO* server, uint32_t count,
                           MULTI_QI* results) {
  if (!results || count == 0) return E_INVALIDARG;
  // Filled in before the first check that can fail, so the caller finds null pointers in the
  // entries after those errors too.
  for (uint32_t i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = E_NOINTERFACE;
  }
  // Aggregation is not supported, so an outer object is refused before any link is made.
  if (outer) return E_INVALIDARG;
  const std::string host = server && server->pwszName ? platform::text::WideToUtf8(server->pwszName) : std::string();
  auto link = std::make_shared<CBridgeLink>(host);
  HRESULT hr = link->Open();
  // Gives each entry the same failure as the function's result, for callers that look only at the
  // entries.
  auto failAll = [&](HRESULT failure) {
    for (uint32_t i = 0; i < count; ++i) results[i].hr = failure;
    return failure;
  };
  if (FAILED(hr)) return failAll(hr);

  Json::Value request(Json::objectValue);
  request["op"] = "create";
  request["clsid"] = platform::text::WideToUtf8(GuidToString(clsid));
  request["iids"] = Json::Value(Json::arrayValue);
  for (uint32_t i = 0; i < count; ++i) {
    // An interface without a name is sent as an empty text instead of being left out, so that
    // answers and entries keep the same positions.
    const std::wstring name = results[i].pIID ? InterfaceName(*results[i].pIID) : std::wstring();
    request["iids"].append(platform::text::WideToUtf8(name));
  }
  Json::Value reply;
  hr = link->Call(request, &reply);
  if (FAILED(hr)) return failAll(hr);
  const Json::Value& answers = reply["results"];
  if (!answers.isArray() || answers.size() != count) {
    link->ProtocolError(L"create reply does not match the request, link closed");
    return failAll(HRESULT_RPC_S_CALL_FAILED);
  }
  auto* object = new CBridgeObject(link, 1, 1);
  uint32_t given = 0;
  for (uint32_t i = 0; i < count; ++i) {
    HRESULT one = E_NOINTERFACE;
    if (!opcda::ReadHr(answers[i], one)) one = E_NOINTERFACE;
    const std::wstring name = results[i].pIID ? InterfaceName(*results[i].pIID) : std::wstring();
    void* cast = results[i].pIID ? object->Cast(*results[i].pIID) : nullptr;
    // The bridge's yes is not enough: without a name or a matching base here there is no pointer
    // to hand out.
    if (name.empty() || !cast) one = E_NOINTERFACE;
    // Stored so that a later QueryInterface for the same interface needs no request.
    if (!name.empty() && (one == S_OK || one == E_NOINTERFACE)) object->Known(name, one);
    results[i].hr = one;
    if (SUCCEEDED(one)) {
      object->AddRef();
      results[i].pItf = static_cast<IUnknown*>(cast);
      ++given;
    }
  }
  object->Release();  // the creation reference; the given interfaces hold theirs
  if (given == count) return S_OK;
  // With three interfaces asked for and two given the result is CO_S_NOTALLINTERFACES, a success
  // code, so callers must look at each entry. With none given, the Release above has already
  // destroyed the proxy.
  return given > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}
