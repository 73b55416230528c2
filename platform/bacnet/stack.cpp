#include "platform/bacnet/stack.h"

#include "platform/bacnet/npdu.h"
#include "platform/bacnet/tags.h"

namespace platform::bacnet {

namespace {

constexpr std::size_t kMaxNpdu = 1497 - 4;  // a BACnet/IP datagram without its BVLC header
constexpr std::chrono::milliseconds kExpiryCheckGap{100};

// A malformed acknowledgement of a service we know must not end its transaction.
bool AckDecodes(uint8_t serviceChoice, std::span<const uint8_t> data) {
  if (serviceChoice == service::kReadProperty) {
    ReadPropertyAck ack;
    return DecodeReadPropertyAck(data, ack) > 0;
  }
  if (serviceChoice == service::kReadPropertyMultiple) {
    std::vector<ReadAccessResult> results;
    return DecodeReadPropertyMultipleAck(data, results) > 0;
  }
  return true;
}

}  // namespace

CBacnetStack::CBacnetStack(IDatalink* link) : m_link(link) { ResetHandlers(); }

void CBacnetStack::SetDatalink(IDatalink* link) { m_link = link; }

void CBacnetStack::AddressInit() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_cache.Clear();
}

int CBacnetStack::AddressLoadStaticFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.LoadStaticFile(path);
}

bool CBacnetStack::AddressBindRequest(uint32_t key, uint16_t& maxApdu, Address& address) {
  bool bound = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A binding whose requests timed out is dropped before it is handed out again.
    ExpireTransactions();
    bound = m_cache.BindRequest(key, maxApdu, address);
  }
  SearchDropped();
  return bound;
}

CAddressCache::Binding CBacnetStack::AddressAddBinding(uint32_t key, uint16_t maxApdu, const Address& address,
                                                       uint32_t instance) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.AddBinding(key, maxApdu, address, instance, Now());
}

bool CBacnetStack::AddressAdd(uint32_t key, uint16_t maxApdu, const Address& address, uint32_t instance) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.Add(key, maxApdu, address, instance, Now());
}

bool CBacnetStack::AddressLookup(uint32_t key, uint16_t& maxApdu, Address& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.Lookup(key, maxApdu, address);
}

bool CBacnetStack::AddressAwaitsBinding(uint32_t key) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.AwaitsBinding(key);
}

bool CBacnetStack::AddressRefusesClaim(uint32_t key, const Address& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.Refuses(key, address, Now());
}

bool CBacnetStack::AddressKeyOf(const Address& address, uint32_t& key) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.KeyOf(address, key);
}

int CBacnetStack::AddressBoundCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cache.BoundCount();
}

CAddressCache::Slot CBacnetStack::AddressSlot(int index) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index < 0 || index >= CAddressCache::kCapacity) return {};
  return m_cache.SlotAt(index);
}

void CBacnetStack::SetNextInvokeId(uint8_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_invokeIds.SetNext(id);
}

uint8_t CBacnetStack::NextInvokeId() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_invokeIds.Next();
}

void CBacnetStack::ReleaseAllTransactions() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_invokeIds.ReleaseAll();
}

bool CBacnetStack::InvokeIdActive(uint8_t id) {
  bool active = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ExpireTransactions();
    active = m_invokeIds.IsActive(id);
  }
  SearchDropped();
  return active;
}

int CBacnetStack::ActiveTransactionCount() {
  int count = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ExpireTransactions();
    count = m_invokeIds.ActiveCount();
  }
  SearchDropped();
  return count;
}

void CBacnetStack::SetQuietPeriod(std::chrono::milliseconds quiet) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_invokeIds.SetQuietPeriod(quiet);
}

void CBacnetStack::SetTransactionTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_transactionTimeout = timeout.count() > 0 ? timeout : kDefaultTransactionTimeout;
}

std::chrono::milliseconds CBacnetStack::TransactionTimeout() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_transactionTimeout;
}

void CBacnetStack::SetClockForTests(std::function<CInvokeIdTable::Clock::time_point()> clock) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_clock = std::move(clock);
}

CInvokeIdTable::Clock::time_point CBacnetStack::Now() const {
  return m_clock ? m_clock() : CInvokeIdTable::Clock::now();
}

void CBacnetStack::ExpireTransactions() {
  const CInvokeIdTable::Clock::time_point now = Now();
  m_lastExpiry = now;
  std::vector<CInvokeIdTable::Expired> expired;
  if (m_invokeIds.ReleaseExpired(now, m_transactionTimeout, &expired) == 0) return;
  for (const CInvokeIdTable::Expired& request : expired) {
    if (request.key == CInvokeIdTable::kNoKey) continue;
    const CAddressCache::Slot* slot = m_cache.SlotOf(request.key);
    // Still the address the request went to, and nothing from it since the request went out.
    if (slot == nullptr || !slot->bound || slot->isStatic || !(slot->address == request.destination) ||
        slot->lastAnswer >= request.taken) {
      continue;
    }
    const uint32_t instance = slot->instance;
    if (m_cache.Unbind(request.key, request.destination, now)) {
      m_dropped.push_back({request.key, instance, request.destination});
    }
  }
}

void CBacnetStack::SearchDropped() {
  std::vector<Dropped> dropped;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dropped.empty()) return;
    dropped.swap(m_dropped);
  }
  for (const Dropped& d : dropped) {
    if (m_bindingDropped) m_bindingDropped(d.key, d.instance, d.address);
    if (d.instance <= kMaxInstance) {
      SendWhoIs(WhoIsLimits{d.instance, d.instance});
    } else {
      SendWhoIs(std::nullopt);
    }
  }
}

bool CBacnetStack::SendApdu(const Address& dest, bool expectingReply,
                            const std::function<void(ByteWriter&)>& encode) {
  if (m_link == nullptr) return false;
  std::vector<uint8_t> npdu;
  ByteWriter w(npdu, kMaxNpdu);
  EncodeNpdu(w, &dest, nullptr, expectingReply);
  encode(w);
  if (!w.Ok()) return false;
  return m_link->Send(dest, npdu) > 0;
}

bool CBacnetStack::SendWhoIs(std::optional<WhoIsLimits> limits) {
  Address global;
  global.net = kBroadcastNetwork;
  return SendApdu(global, false, [&](ByteWriter& w) { EncodeWhoIs(w, limits); });
}

uint8_t CBacnetStack::SendConfirmed(uint32_t key, const std::function<void(ByteWriter&, uint8_t)>& encode) {
  if (m_link == nullptr) return 0;
  Address dest;
  uint16_t maxApdu = 0;
  uint8_t id = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ExpireTransactions();
    if (m_cache.Lookup(key, maxApdu, dest)) id = m_invokeIds.Acquire(dest, Now(), key);
  }
  SearchDropped();
  if (id == 0) return 0;
  if (maxApdu == 0 || maxApdu > kOurMaxApdu) maxApdu = kOurMaxApdu;
  std::vector<uint8_t> npdu;
  ByteWriter w(npdu, kMaxNpdu);
  EncodeNpdu(w, &dest, nullptr, true);
  const std::size_t header = w.Size();
  encode(w, id);
  const bool fits = w.Ok() && w.Size() - header <= maxApdu;
  if (!fits || m_link->Send(dest, npdu) <= 0) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_invokeIds.Release(id);
    return 0;
  }
  return id;
}

uint8_t CBacnetStack::SendReadProperty(uint32_t key, ObjectId object, uint32_t propertyId, uint32_t arrayIndex) {
  const ReadPropertyRequest request{object, propertyId, arrayIndex};
  return SendConfirmed(key, [&](ByteWriter& w, uint8_t id) { EncodeReadPropertyRequest(w, id, request); });
}

uint8_t CBacnetStack::SendReadPropertyMultiple(uint32_t key, std::span<const ReadAccessSpec> specs) {
  if (specs.empty()) return 0;
  return SendConfirmed(key, [&](ByteWriter& w, uint8_t id) { EncodeReadPropertyMultipleRequest(w, id, specs); });
}

uint8_t CBacnetStack::SendWriteProperty(uint32_t key, ObjectId object, uint32_t propertyId,
                                        const ApplicationValue& value, uint8_t priority, uint32_t arrayIndex) {
  WritePropertyRequest request;
  request.object = object;
  request.property = propertyId;
  request.arrayIndex = arrayIndex;
  request.value = value;
  request.priority = priority;
  return SendConfirmed(key, [&](ByteWriter& w, uint8_t id) { EncodeWritePropertyRequest(w, id, request); });
}

void CBacnetStack::SetUnconfirmedHandler(uint8_t service, UnconfirmedHandler handler) {
  m_unconfirmed[service] = std::move(handler);
}
void CBacnetStack::SetConfirmedHandler(uint8_t service, ConfirmedHandler handler) {
  m_confirmed[service] = std::move(handler);
}
void CBacnetStack::SetUnrecognizedServiceHandler(ConfirmedHandler handler) { m_unrecognized = std::move(handler); }
void CBacnetStack::SetSimpleAckHandler(uint8_t service, SimpleAckHandler handler) {
  m_simpleAck[service] = std::move(handler);
}
void CBacnetStack::SetComplexAckHandler(uint8_t service, AckHandler handler) {
  m_complexAck[service] = std::move(handler);
}
void CBacnetStack::SetErrorHandler(uint8_t service, ErrorHandler handler) { m_error[service] = std::move(handler); }
void CBacnetStack::SetAbortHandler(AbortHandler handler) { m_abort = std::move(handler); }
void CBacnetStack::SetRejectHandler(RejectHandler handler) { m_reject = std::move(handler); }
void CBacnetStack::SetBindingDroppedHandler(BindingDroppedHandler handler) { m_bindingDropped = std::move(handler); }

void CBacnetStack::ResetHandlers() {
  m_unconfirmed.fill(nullptr);
  m_confirmed.fill(nullptr);
  m_simpleAck.fill(nullptr);
  m_complexAck.fill(nullptr);
  m_error.fill(nullptr);
  m_abort = nullptr;
  m_reject = nullptr;
  m_bindingDropped = nullptr;
  m_confirmed[service::kReadProperty] = ReadPropertyServer();
  m_unrecognized = UnrecognizedServiceReply();
}

CBacnetStack::ConfirmedHandler CBacnetStack::ReadPropertyServer() {
  return [this](std::span<const uint8_t> data, const Address& source, const ApduHeader& header) {
    ReadPropertyRequest request;
    if (DecodeReadPropertyRequest(data, request) < 0) {
      SendApdu(source, false, [&](ByteWriter& w) { EncodeReject(w, header.invokeId, rejectreason::kInvalidTag); });
      return;
    }
    std::vector<ApplicationValue> values;
    uint32_t errorClass = 0, errorCode = 0;
    if (!m_device.ReadProperty(request, values, errorClass, errorCode)) {
      SendApdu(source, false, [&](ByteWriter& w) {
        EncodeError(w, header.invokeId, service::kReadProperty, errorClass, errorCode);
      });
      return;
    }
    // The answer must fit what the client accepts; we never segment.
    const std::size_t limit = header.maxApdu == 0 ? kOurMaxApdu : std::min<std::size_t>(header.maxApdu, kOurMaxApdu);
    std::vector<uint8_t> apdu;
    ByteWriter w(apdu, limit);
    EncodeReadPropertyAck(w, header.invokeId, request, values);
    if (!w.Ok()) {
      SendApdu(source, false, [&](ByteWriter& out) {
        EncodeAbort(out, header.invokeId, abortreason::kSegmentationNotSupported, true);
      });
      return;
    }
    SendApdu(source, false, [&](ByteWriter& out) { out.PutBytes(apdu); });
  };
}

CBacnetStack::ConfirmedHandler CBacnetStack::UnrecognizedServiceReply() {
  return [this](std::span<const uint8_t>, const Address& source, const ApduHeader& header) {
    SendApdu(source, false,
             [&](ByteWriter& w) { EncodeReject(w, header.invokeId, rejectreason::kUnrecognizedService); });
  };
}

void CBacnetStack::HandleNpdu(const Address& source, std::span<const uint8_t> bytes) {
  Npdu npdu;
  std::span<const uint8_t> apdu;
  if (!DecodeNpdu(bytes, npdu, apdu)) return;
  // We are no router: network layer messages and NPDUs meant for another network are not ours.
  if (npdu.networkMessage) return;
  if (npdu.hasDestination && npdu.dnet != kBroadcastNetwork) return;
  Address from = source;
  if (npdu.hasSource) {
    from.net = npdu.snet;
    from.len = npdu.slen;
    from.adr = npdu.sadr;
  }
  HandleApdu(from, apdu);
}

int CBacnetStack::ReceiveAndHandle(int timeoutMs) {
  if (m_link == nullptr) return 0;
  Address source;
  std::vector<uint8_t> npdu;
  const int length = m_link->Receive(source, npdu, timeoutMs);
  if (length > 0) HandleNpdu(source, npdu);
  {
    // Time-outs are noticed here too when no request is being sent (a few times a second at most).
    std::lock_guard<std::mutex> guard(m_lock);
    if (Now() - m_lastExpiry >= kExpiryCheckGap) ExpireTransactions();
  }
  SearchDropped();
  return length > 0 ? length : 0;
}

bool CBacnetStack::EndTransaction(uint8_t invokeId, const Address& source) {
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ExpireTransactions();
    if (m_invokeIds.IsActive(invokeId, source)) {
      const uint32_t key = m_invokeIds.KeyOf(invokeId);
      if (key != CInvokeIdTable::kNoKey) m_cache.NoteAnswer(key, m_invokeIds.DestinationOf(invokeId), Now());
      m_invokeIds.Release(invokeId);
      ended = true;
    }
  }
  SearchDropped();
  return ended;
}

void CBacnetStack::HandleApdu(const Address& source, std::span<const uint8_t> apdu) {
  ApduHeader header;
  std::span<const uint8_t> data;
  if (!DecodeApdu(apdu, header, data)) return;
  switch (header.type) {
    case PduType::kConfirmedRequest:
      if (header.segmented) {
        SendApdu(source, false, [&](ByteWriter& w) {
          EncodeAbort(w, header.invokeId, abortreason::kSegmentationNotSupported, true);
        });
        return;
      }
      if (m_confirmed[header.serviceChoice]) {
        m_confirmed[header.serviceChoice](data, source, header);
      } else if (m_unrecognized) {
        m_unrecognized(data, source, header);
      }
      return;
    case PduType::kUnconfirmedRequest:
      if (m_unconfirmed[header.serviceChoice]) m_unconfirmed[header.serviceChoice](data, source);
      return;
    case PduType::kSimpleAck:
      if (!EndTransaction(header.invokeId, source)) return;
      if (m_simpleAck[header.serviceChoice]) m_simpleAck[header.serviceChoice](source, header.invokeId);
      return;
    case PduType::kComplexAck:
      // We accept no segments: a segmented answer is dropped and its request stays open.
      if (header.segmented || !AckDecodes(header.serviceChoice, data)) return;
      if (!EndTransaction(header.invokeId, source)) return;
      if (m_complexAck[header.serviceChoice]) m_complexAck[header.serviceChoice](data, source, header);
      return;
    case PduType::kError: {
      uint32_t errorClass = 0, errorCode = 0;
      if (!DecodeErrorService(data, errorClass, errorCode)) return;
      if (!EndTransaction(header.invokeId, source)) return;
      if (m_error[header.serviceChoice]) m_error[header.serviceChoice](source, header.invokeId, errorClass, errorCode);
      return;
    }
    case PduType::kReject:
      if (!EndTransaction(header.invokeId, source)) return;
      if (m_reject) m_reject(source, header.invokeId, header.reason);
      return;
    case PduType::kAbort:
      if (!EndTransaction(header.invokeId, source)) return;
      if (m_abort) m_abort(source, header.invokeId, header.reason, header.fromServer);
      return;
    case PduType::kSegmentAck:
      return;
  }
}

}  // namespace platform::bacnet
