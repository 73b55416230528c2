#include "platform/s7/s7_client.h"

#include <atomic>
#include <algorithm>
#include <bit>
#include <utility>

#include "platform/time/clock.h"

namespace platform::s7 {

namespace {

std::atomic<int> g_debugMask{0};

// An S7 PDU arrives in data TPDUs; anything much larger than the negotiated size is refused.
constexpr std::size_t kMaxPduBytes = 65535;
// Where an S7 header carries its PDU reference.
constexpr std::size_t kPduRefAt = 4;
constexpr std::size_t kPduRefEnd = 6;
// Late answers passed over before one to the current job; more mean the link is out of step.
constexpr int kMaxStaleAnswers = 4;

}  // namespace

void SetDebug(int mask) { g_debugMask.store(mask); }
int GetDebug() { return g_debugMask.load(); }

S7Interface::S7Interface(int socket, std::string name, int localMpi, int protocol, int speed)
    : S7Interface(MakeSocketLink(socket), std::move(name), localMpi, protocol, speed) {}

S7Interface::S7Interface(std::unique_ptr<IS7Link> link, std::string name, int localMpi, int protocol, int speed)
    : m_link(std::move(link)), m_name(std::move(name)), m_localMpi(localMpi), m_protocol(protocol), m_speed(speed) {}

int S7Interface::DisconnectAdapter() { return kOk; }

void S7ReadRequest::AddVar(int area, int dbNumber, int start, int bytes) {
  m_items.push_back(ByteItem(area, dbNumber, start, bytes));
}

void S7ReadRequest::AddBitVar(int area, int dbNumber, int bitAddress) {
  m_items.push_back(BitItem(area, dbNumber, bitAddress));
}

S7Connection::S7Connection(S7Interface& link, int mpi, int rack, int slot)
    : m_interface(link), m_mpi(mpi), m_rack(rack), m_slot(slot) {}

uint16_t S7Connection::NextPduRef() {
  // 0 is left out so that a zeroed answer never matches.
  if (++m_pduRef == 0) m_pduRef = 1;
  return m_pduRef;
}

int S7Connection::ConnectPlc() {
  m_connected = false;
  m_pduSize = 0;
  uint16_t localTsap = 0, remoteTsap = 0;
  if (!TsapsFor(m_interface.Protocol(), m_rack, m_slot, m_communicationType, localTsap, remoteTsap)) {
    return kErrNotConnected;
  }
  IS7Link& link = m_interface.Link();
  const int64_t deadline = DeadlineMs();
  int code = link.Send(EncodeConnectRequest(localTsap, remoteTsap), m_interface.TimeoutUs());
  if (code != kOk) return code;
  std::vector<uint8_t> frame;
  if ((code = ReceiveFrame(frame, deadline)) != kOk) return code;
  Tpdu tpdu;
  if ((code = DecodeTpdu(frame, tpdu)) != kOk) return code;
  if (tpdu.type == kCotpDisconnectRequest) return kErrRefused;
  if (tpdu.type != kCotpConnectConfirm) return kErrMalformed;

  const uint16_t ref = NextPduRef();
  std::vector<uint8_t> answer;
  if ((code = Exchange(EncodeSetup(ref), ref, answer)) != kOk) return code;
  uint16_t pduSize = 0;
  if ((code = DecodeSetupReply(answer, ref, pduSize)) != kOk) return code;
  m_pduSize = pduSize;
  m_connected = true;
  return kOk;
}

int S7Connection::DisconnectPlc() {
  m_connected = false;
  return kOk;
}

int64_t S7Connection::DeadlineMs() const {
  return platform::time::Clock().MonotonicMs() + std::max<int64_t>(m_interface.TimeoutUs(), 0) / 1000;
}

int S7Connection::Break(int code) {
  m_interface.Link().Close();
  m_connected = false;
  return code;
}

int S7Connection::ReceiveFrame(std::vector<uint8_t>& frame, int64_t deadlineMs) {
  const int64_t leftMs = deadlineMs - platform::time::Clock().MonotonicMs();
  if (leftMs <= 0) return kErrTimeout;
  const int code = m_interface.Link().Receive(frame, leftMs * 1000);
  // The link closed itself when a frame was cut off: the connection goes with it.
  if (code == kErrClosed) m_connected = false;
  return code;
}

int S7Connection::ReceivePdu(std::vector<uint8_t>& answer, int64_t deadlineMs) {
  answer.clear();
  std::vector<uint8_t> frame;
  for (bool first = true;; first = false) {
    int code = ReceiveFrame(frame, deadlineMs);
    Tpdu tpdu;
    if (code == kOk) code = DecodeTpdu(frame, tpdu);
    if (code == kOk && tpdu.type == kCotpDisconnectRequest) return Break(kErrClosed);
    if (code == kOk && tpdu.type != kCotpData) code = kErrMalformed;
    if (code == kOk && answer.size() + tpdu.payload.size() > kMaxPduBytes) code = kErrMalformed;
    // Fragments already taken would otherwise be joined with the next answer's.
    if (code != kOk) return first ? code : Break(code);
    answer.insert(answer.end(), tpdu.payload.begin(), tpdu.payload.end());
    if (tpdu.endOfTsdu) return kOk;
  }
}

int S7Connection::Exchange(const std::vector<uint8_t>& job, uint16_t pduRef, std::vector<uint8_t>& answer) {
  // One deadline for the whole answer: slow or empty fragments and late answers to earlier jobs
  // all count against it.
  const int64_t deadline = DeadlineMs();
  int code = m_interface.Link().Send(WrapData(job), m_interface.TimeoutUs());
  if (code != kOk) return code;
  // An answer that came after its job timed out would otherwise be taken for the next job's and
  // keep every later answer one behind: answers to other jobs are passed over.
  for (int skipped = 0;; ++skipped) {
    if ((code = ReceivePdu(answer, deadline)) != kOk) return code;
    const bool otherJob = answer.size() >= kPduRefEnd && answer[0] == kS7ProtocolId &&
                          (static_cast<uint16_t>(answer[kPduRefAt] << 8) | answer[kPduRefAt + 1]) != pduRef;
    if (!otherJob || skipped >= kMaxStaleAnswers) return kOk;
  }
}

int S7Connection::ExecReadRequest(const S7ReadRequest& request, S7ResultSet& results) {
  results.m_results.clear();
  if (!m_connected) return kErrNotConnected;
  const auto items = request.Items();
  const std::size_t pdu = static_cast<std::size_t>(m_pduSize);
  if (items.size() > 0xFF || ReadRequestSize(items.size()) > pdu || ReadReplySize(items) > pdu) {
    return kErrPduTooSmall;
  }
  const uint16_t ref = NextPduRef();
  std::vector<uint8_t> answer;
  const int code = Exchange(EncodeReadRequest(ref, items), ref, answer);
  if (code != kOk) return code;
  return DecodeReadReply(answer, ref, items, results.m_results);
}

int S7Connection::UseResult(const S7ResultSet& results, int n) {
  m_current.clear();
  m_cursor = 0;
  if (n < 0 || static_cast<std::size_t>(n) >= results.m_results.size()) return kErrNoResult;
  const ItemResult& result = results.m_results[static_cast<std::size_t>(n)];
  if (result.code != kOk) return result.code;
  m_current = result.data;
  return kOk;
}

bool S7Connection::Take(std::size_t bytes, const uint8_t*& at) {
  if (m_current.size() - m_cursor < bytes) return false;
  at = m_current.data() + m_cursor;
  m_cursor += bytes;
  return true;
}

float S7Connection::GetFloat() {
  const uint8_t* at = nullptr;
  return Take(4, at) ? LoadFloat(at) : 0.0f;
}

int S7Connection::GetU8() {
  const uint8_t* at = nullptr;
  return Take(1, at) ? at[0] : 0;
}

int S7Connection::GetS8() {
  const uint8_t* at = nullptr;
  return Take(1, at) ? static_cast<int8_t>(at[0]) : 0;
}

int S7Connection::GetU16() {
  const uint8_t* at = nullptr;
  return Take(2, at) ? static_cast<int>(Load16(at)) : 0;
}

int S7Connection::GetS16() {
  const uint8_t* at = nullptr;
  return Take(2, at) ? static_cast<int16_t>(Load16(at)) : 0;
}

uint32_t S7Connection::GetU32() {
  const uint8_t* at = nullptr;
  return Take(4, at) ? Load32(at) : 0;
}

uint64_t S7Connection::GetU64() {
  const uint8_t* at = nullptr;
  return Take(8, at) ? static_cast<uint64_t>(Load32(at)) << 32 | Load32(at + 4) : 0;
}

int64_t S7Connection::GetS64() { return static_cast<int64_t>(GetU64()); }

double S7Connection::GetDouble() { return std::bit_cast<double>(GetU64()); }

int S7Connection::GetS32() {
  const uint8_t* at = nullptr;
  return Take(4, at) ? static_cast<int32_t>(Load32(at)) : 0;
}

int S7Connection::WriteBytes(int area, int dbNumber, int start, int length, const void* buffer) {
  if (!m_connected) return kErrNotConnected;
  if (length < 0 || (length > 0 && buffer == nullptr)) return kErrMalformed;
  if (WriteRequestSize(static_cast<std::size_t>(length)) > static_cast<std::size_t>(m_pduSize)) {
    return kErrPduTooSmall;
  }
  const ItemAddress item = ByteItem(area, dbNumber, start, length);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint16_t ref = NextPduRef();
  std::vector<uint8_t> answer;
  const int code = Exchange(EncodeWriteRequest(ref, item, {bytes, static_cast<std::size_t>(length)}), ref, answer);
  if (code != kOk) return code;
  return DecodeWriteReply(answer, ref);
}

int S7Connection::WriteBits(int area, int dbNumber, int bitAddress, int length, const void* buffer) {
  if (!m_connected) return kErrNotConnected;
  // One bit per request is what the protocol carries.
  if (length != 1 || buffer == nullptr) return kErrMalformed;
  ItemAddress item = BitItem(area, dbNumber, bitAddress);
  const uint8_t bit = (*static_cast<const uint8_t*>(buffer)) ? 1 : 0;
  const uint16_t ref = NextPduRef();
  std::vector<uint8_t> answer;
  const int code = Exchange(EncodeWriteRequest(ref, item, {&bit, 1}), ref, answer);
  if (code != kOk) return code;
  return DecodeWriteReply(answer, ref);
}

}  // namespace platform::s7
