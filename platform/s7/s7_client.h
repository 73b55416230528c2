#pragma once
// A client for S7 controllers over ISO-on-TCP, offering the calls the S7 driver makes: open a
// socket, wrap it in an interface, connect (COTP and setup communication), multi-variable reads,
// byte and bit writes, and readers of the current result. Calls answer the codes of s7_codec.h
// (0 ok). Not thread-safe: one thread at a time per connection (the driver holds its lock).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/s7/s7_codec.h"

namespace platform::s7 {

// The byte link under an interface: whole TPKT frames, each wait bounded.
class IS7Link {
 public:
  virtual ~IS7Link() = default;
  // Sends a whole frame; kOk, kErrTimeout or kErrClosed.
  virtual int Send(std::span<const uint8_t> frame, int64_t timeoutUs) = 0;
  // Receives one whole TPKT frame; kOk, kErrTimeout (no byte of a frame came in time), kErrClosed
  // or kErrMalformed (bad header). A frame cut off by the time-out leaves the stream out of step:
  // the link then shuts itself down and answers kErrClosed.
  virtual int Receive(std::vector<uint8_t>& frame, int64_t timeoutUs) = 0;
  // Shuts the link down (a socket stays the caller's to close); later calls answer kErrClosed.
  virtual void Close() {}
};

// Opens a TCP connection to host:port (an IPv4 address text), waiting at most timeoutMs. Returns
// the socket, or -1 when it could not be opened.
int OpenSocket(uint16_t port, const std::string& host, int timeoutMs);
// Closes a socket from OpenSocket; -1 is ignored.
void CloseSocket(int socket);
// A link over a socket from OpenSocket; the socket stays owned by the caller.
std::unique_ptr<IS7Link> MakeSocketLink(int socket);

// Debug mask of the client; kept for callers, the client prints nothing.
void SetDebug(int mask);
int GetDebug();

constexpr int64_t kDefaultTimeoutUs = 5'000'000;

// The link end of one controller: socket (or a given link), name, protocol and time-out.
class S7Interface {
 public:
  S7Interface(int socket, std::string name, int localMpi, int protocol, int speed);
  // For tests and replays: an interface over a link of the caller's.
  S7Interface(std::unique_ptr<IS7Link> link, std::string name, int localMpi, int protocol, int speed);

  void SetTimeoutUs(int64_t timeoutUs) { m_timeoutUs = timeoutUs; }
  int64_t TimeoutUs() const { return m_timeoutUs; }
  int Protocol() const { return m_protocol; }
  const std::string& Name() const { return m_name; }
  IS7Link& Link() { return *m_link; }
  // Ends use of the adapter; ISO-on-TCP has nothing to send. Returns kOk.
  int DisconnectAdapter();

 private:
  std::unique_ptr<IS7Link> m_link;
  std::string m_name;
  int m_localMpi;
  int m_protocol;
  int m_speed;
  int64_t m_timeoutUs = kDefaultTimeoutUs;
};

// A read request being built: variables in the order added.
class S7ReadRequest {
 public:
  // Bytes of a variable (area, DB number, first byte, byte count).
  void AddVar(int area, int dbNumber, int start, int bytes);
  // One bit at bitAddress = byte * 8 + bit.
  void AddBitVar(int area, int dbNumber, int bitAddress);
  std::span<const ItemAddress> Items() const { return m_items; }
  std::size_t Count() const { return m_items.size(); }

 private:
  std::vector<ItemAddress> m_items;
};

// The results of one executed read, result k for the k-th variable.
class S7ResultSet {
 public:
  void Free() { m_results.clear(); }
  std::size_t Count() const { return m_results.size(); }
  const std::vector<ItemResult>& Results() const { return m_results; }

 private:
  friend class S7Connection;
  std::vector<ItemResult> m_results;
};

class S7Connection {
 public:
  // mpi is kept for callers; ISO-on-TCP addresses the CPU by rack and slot.
  S7Connection(S7Interface& link, int mpi, int rack, int slot);

  // 1 PG, 2 OP, 3 basic: the type of connection asked for in the remote TSAP (protocol 122).
  void SetCommunicationType(int type) { m_communicationType = type; }
  // COTP connect and setup communication asking for 960-byte PDUs; keeps the negotiated size.
  // kErrRefused when the controller answers with a disconnect.
  int ConnectPlc();
  // Forgets the connection set-up; the socket is the caller's to close. Returns kOk.
  int DisconnectPlc();
  bool IsConnected() const { return m_connected; }
  int PduSize() const { return m_pduSize; }

  // Every job (connect, setup, read, write) has one deadline of the interface's time-out for its
  // whole answer, however it arrives in fragments. An answer cut off by the deadline closes the
  // link and leaves the connection unconnected (kErrNotConnected until ConnectPlc on a new link).
  //
  // Sends the request and takes the answer into the result set (emptied first). kOk, a job error,
  // or one of ours; kErrPduTooSmall when request or answer would exceed the PDU size.
  int ExecReadRequest(const S7ReadRequest& request, S7ResultSet& results);
  // Makes result n current for the Get readers: kOk or the result's code (kErrNoResult when n is
  // not in the set).
  int UseResult(const S7ResultSet& results, int n);
  // Readers of the current result, big-endian, each advancing over what it read; a read past the
  // end of the result gives 0.
  float GetFloat();
  int GetS8();
  int GetU8();
  int GetS16();
  int GetU16();
  int GetS32();
  uint32_t GetU32();
  // 64-bit values: eight bytes, big-endian (a double as IEEE 754).
  uint64_t GetU64();
  int64_t GetS64();
  double GetDouble();

  // Writes bytes at area/DB/first byte, or bits from a bit address (one byte per bit, 0 or 1).
  int WriteBytes(int area, int dbNumber, int start, int length, const void* buffer);
  int WriteBits(int area, int dbNumber, int bitAddress, int length, const void* buffer);

 private:
  // One job: sends the S7 PDU and returns the answer's S7 PDU (fragments joined), passing over
  // late answers to earlier jobs.
  int Exchange(const std::vector<uint8_t>& job, uint16_t pduRef, std::vector<uint8_t>& answer);
  // Joins the fragments of one S7 PDU, all before the deadline (monotonic milliseconds).
  int ReceivePdu(std::vector<uint8_t>& answer, int64_t deadlineMs);
  // One frame before the deadline; a frame cut off or a PDU left half-assembled closes the link.
  int ReceiveFrame(std::vector<uint8_t>& frame, int64_t deadlineMs);
  int64_t DeadlineMs() const;
  // Closes the link after the stream fell out of step; answers code.
  int Break(int code);
  uint16_t NextPduRef();
  bool Take(std::size_t bytes, const uint8_t*& at);

  S7Interface& m_interface;
  int m_mpi;
  int m_rack;
  int m_slot;
  int m_communicationType = 1;
  bool m_connected = false;
  int m_pduSize = 0;
  uint16_t m_pduRef = 0;
  std::vector<uint8_t> m_current;  // data of the current result
  std::size_t m_cursor = 0;
};

}  // namespace platform::s7
