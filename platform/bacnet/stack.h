#pragma once
// The client side of BACnet: sends Who-Is, ReadProperty, ReadPropertyMultiple and WriteProperty,
// keeps the invoke ids and the address cache, and dispatches every received PDU to installable
// handlers. The local Device object answers ReadProperty. The cache and the invoke ids are guarded
// by a lock of the stack; handlers run on the thread that calls HandleNpdu or ReceiveAndHandle,
// without that lock. Handlers are installed before that thread starts or on that thread itself.
// Every received PDU is untrusted: a malformed one is dropped without changing anything, and an
// answer counts only when its invoke id is open for a request sent to the station it comes from.
// A request that stays unanswered for the transaction time-out gives its invoke id back; a late
// answer to it is dropped like any answer nobody asked for, and the id rests for that device for a
// quiet period so that the late answer cannot meet a new request under the same id. When such a
// request went to a learned binding that has not answered since, the binding is dropped and a
// Who-Is for the device goes out: a device that moved, or a binding that was wrong, is found again
// by the device's own I-Am (see CAddressCache for the claims that are not taken).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bacnet/address_cache.h"
#include "platform/bacnet/apdu.h"
#include "platform/bacnet/device_object.h"
#include "platform/bacnet/invoke_id_table.h"
#include "platform/bacnet/services.h"
#include "platform/bacnet/types.h"

namespace platform::bacnet {

// Where NPDUs go out and come in.
class IDatalink {
 public:
  virtual ~IDatalink() = default;
  // Sends one NPDU to dest (macLen 0: to the broadcast address). Bytes sent, or -1.
  virtual int Send(const Address& dest, std::span<const uint8_t> npdu) = 0;
  // Waits up to timeoutMs for one NPDU. Its length with its sender in source; 0 when nothing came.
  virtual int Receive(Address& source, std::vector<uint8_t>& npdu, int timeoutMs) = 0;
};

class CBacnetStack {
 public:
  using UnconfirmedHandler = std::function<void(std::span<const uint8_t> serviceData, const Address& source)>;
  using ConfirmedHandler =
      std::function<void(std::span<const uint8_t> serviceData, const Address& source, const ApduHeader& header)>;
  using AckHandler = ConfirmedHandler;  // service data, source, header (invoke id)
  using SimpleAckHandler = std::function<void(const Address& source, uint8_t invokeId)>;
  using ErrorHandler =
      std::function<void(const Address& source, uint8_t invokeId, uint32_t errorClass, uint32_t errorCode)>;
  using AbortHandler = std::function<void(const Address& source, uint8_t invokeId, uint8_t reason, bool fromServer)>;
  using RejectHandler = std::function<void(const Address& source, uint8_t invokeId, uint8_t reason)>;
  // A learned binding dropped after its request timed out: key, device instance (kNoInstance when
  // not known) and the address it had.
  using BindingDroppedHandler = std::function<void(uint32_t key, uint32_t instance, const Address& address)>;

  explicit CBacnetStack(IDatalink* link = nullptr);

  void SetDatalink(IDatalink* link);
  CDeviceObject& Device() { return m_device; }

  // Address cache (see CAddressCache).
  void AddressInit();
  int AddressLoadStaticFile(const std::string& path);
  bool AddressBindRequest(uint32_t key, uint16_t& maxApdu, Address& address);
  CAddressCache::Binding AddressAddBinding(uint32_t key, uint16_t maxApdu, const Address& address,
                                           uint32_t instance = CAddressCache::kNoInstance);
  bool AddressAdd(uint32_t key, uint16_t maxApdu, const Address& address,
                  uint32_t instance = CAddressCache::kNoInstance);
  bool AddressLookup(uint32_t key, uint16_t& maxApdu, Address& address);
  bool AddressAwaitsBinding(uint32_t key);
  bool AddressRefusesClaim(uint32_t key, const Address& address);
  bool AddressKeyOf(const Address& address, uint32_t& key);
  int AddressBoundCount();
  CAddressCache::Slot AddressSlot(int index);

  // Invoke ids.
  static constexpr std::chrono::milliseconds kDefaultTransactionTimeout{3000};
  void SetNextInvokeId(uint8_t id);
  uint8_t NextInvokeId();
  void ReleaseAllTransactions();
  bool InvokeIdActive(uint8_t id);
  int ActiveTransactionCount();
  // How long a confirmed request keeps its invoke id without an answer; 0 or less restores the
  // default.
  void SetTransactionTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds TransactionTimeout();
  // How long an id freed by its time-out rests for the device it was sent to.
  void SetQuietPeriod(std::chrono::milliseconds quiet);
  // Tests: the clock of the transaction time-outs; an empty function restores the steady clock.
  void SetClockForTests(std::function<CInvokeIdTable::Clock::time_point()> clock);

  // Unconfirmed Who-Is to the global broadcast; limits only when both are at most 4194303.
  bool SendWhoIs(std::optional<WhoIsLimits> limits);
  // Confirmed requests to the bound address of key. The invoke id, or 0 when the device is not
  // bound, no id is free, the request is longer than the device's max APDU, or the send failed.
  uint8_t SendReadProperty(uint32_t key, ObjectId object, uint32_t propertyId,
                           uint32_t arrayIndex = kAllElements);
  uint8_t SendReadPropertyMultiple(uint32_t key, std::span<const ReadAccessSpec> specs);
  // priority 0 is left out of the request.
  uint8_t SendWriteProperty(uint32_t key, ObjectId object, uint32_t propertyId, const ApplicationValue& value,
                            uint8_t priority, uint32_t arrayIndex = kAllElements);

  void SetUnconfirmedHandler(uint8_t service, UnconfirmedHandler handler);
  void SetConfirmedHandler(uint8_t service, ConfirmedHandler handler);
  // For confirmed services without a handler (by default: Reject "unrecognized-service").
  void SetUnrecognizedServiceHandler(ConfirmedHandler handler);
  void SetSimpleAckHandler(uint8_t service, SimpleAckHandler handler);
  void SetComplexAckHandler(uint8_t service, AckHandler handler);
  void SetErrorHandler(uint8_t service, ErrorHandler handler);
  void SetAbortHandler(AbortHandler handler);
  void SetRejectHandler(RejectHandler handler);
  // Told of every dropped binding (before its Who-Is goes out), on the thread that noticed the
  // time-out.
  void SetBindingDroppedHandler(BindingDroppedHandler handler);
  // Every handler removed; the defaults back (ReadProperty server, unrecognized-service reply).
  void ResetHandlers();

  // The local Device object's ReadProperty server and the Reject for unrecognised services.
  ConfirmedHandler ReadPropertyServer();
  ConfirmedHandler UnrecognizedServiceReply();

  // The network layer: one received NPDU. Network layer messages, NPDUs for another network and
  // malformed PDUs are dropped without any change.
  void HandleNpdu(const Address& source, std::span<const uint8_t> npdu);
  // Receives one NPDU (waiting up to timeoutMs) and handles it; its length, 0 when none came.
  int ReceiveAndHandle(int timeoutMs);

 private:
  uint8_t SendConfirmed(uint32_t key, const std::function<void(ByteWriter&, uint8_t)>& encode);
  bool SendApdu(const Address& dest, bool expectingReply, const std::function<void(ByteWriter&)>& encode);
  void HandleApdu(const Address& source, std::span<const uint8_t> apdu);
  // Frees the invoke id when it is active for source; false for an answer nobody asked for.
  bool EndTransaction(uint8_t invokeId, const Address& source);
  // Frees the invoke ids whose requests timed out and drops the learned bindings that did not
  // answer them (into m_dropped); caller holds m_lock.
  void ExpireTransactions();
  // Reports the dropped bindings and sends their Who-Is; caller does not hold m_lock.
  void SearchDropped();
  CInvokeIdTable::Clock::time_point Now() const;  // caller holds m_lock

  std::mutex m_lock;  // cache, invoke ids, time-out and clock
  std::chrono::milliseconds m_transactionTimeout = kDefaultTransactionTimeout;
  std::function<CInvokeIdTable::Clock::time_point()> m_clock;
  IDatalink* m_link = nullptr;
  CAddressCache m_cache;
  CInvokeIdTable m_invokeIds;
  struct Dropped {
    uint32_t key;
    uint32_t instance;
    Address address;
  };
  std::vector<Dropped> m_dropped;                        // guarded by m_lock
  CInvokeIdTable::Clock::time_point m_lastExpiry{};      // guarded by m_lock
  BindingDroppedHandler m_bindingDropped;
  CDeviceObject m_device;

  std::array<UnconfirmedHandler, 256> m_unconfirmed;
  std::array<ConfirmedHandler, 256> m_confirmed;
  ConfirmedHandler m_unrecognized;
  std::array<SimpleAckHandler, 256> m_simpleAck;
  std::array<AckHandler, 256> m_complexAck;
  std::array<ErrorHandler, 256> m_error;
  AbortHandler m_abort;
  RejectHandler m_reject;
};

}  // namespace platform::bacnet
