#pragma once
// ISO-on-TCP (RFC 1006 TPKT, ISO 8073 class 0 COTP) and S7 communication frames: connect
// request, setup communication, read var and write var. Pure functions: no sockets, clock or
// logging. Decoders take untrusted bytes, check every declared length, count and echoed field, and
// answer kOk, the controller's own error, or kErrMalformed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::s7 {

// Result codes: 0 ok; positive codes are the controller's as sent (an item return code such as
// 0x0A, or error class << 8 | error code of a refused job); negative codes are ours.
constexpr int kOk = 0;
constexpr int kErrTimeout = -1;       // no (complete) answer within the time-out
constexpr int kErrClosed = -2;        // the link is closed or broken
constexpr int kErrMalformed = -3;     // the answer breaks the protocol or does not match the request
constexpr int kErrPduTooSmall = -4;   // request or answer larger than the negotiated PDU
constexpr int kErrRefused = -5;       // the controller answered the connect request with a disconnect
constexpr int kErrNotConnected = -6;  // no link, or the connection was never set up
constexpr int kErrNoResult = -7;      // asked for a result that the answer does not hold
// Text of a code (ours, an item return code or a job error).
std::string ErrorText(int code);

// Link protocols, by their numbers in the configuration.
constexpr int kProtoIsoTcp = 122;     // S7-300/400/1200/1500 over ISO-on-TCP
constexpr int kProtoIsoTcp243 = 123;  // S7-200 behind a CP243
constexpr uint16_t kIsoTcpPort = 102;
constexpr int kRequestedPduSize = 960;

// Frame constants.
constexpr uint8_t kTpktVersion = 3;
constexpr std::size_t kTpktHeaderSize = 4;
constexpr std::size_t kMaxTpktSize = 65535;
constexpr uint8_t kCotpConnectRequest = 0xE0;
constexpr uint8_t kCotpConnectConfirm = 0xD0;
constexpr uint8_t kCotpDisconnectRequest = 0x80;
constexpr uint8_t kCotpData = 0xF0;
constexpr uint8_t kS7ProtocolId = 0x32;

// Transport sizes of an item address.
constexpr uint8_t kTsBit = 0x01;
constexpr uint8_t kTsByte = 0x02;

// Local and remote TSAP of a protocol: 122 gives 0x0100 and (communication type << 8) |
// (rack * 32 + slot); 123 gives "MW" on both sides. False for another protocol.
bool TsapsFor(int protocol, int rack, int slot, int communicationType, uint16_t& localTsap,
              uint16_t& remoteTsap);

// TPKT + COTP connect request asking for 1024-byte TPDUs.
std::vector<uint8_t> EncodeConnectRequest(uint16_t localTsap, uint16_t remoteTsap, uint16_t sourceRef = 1);
// TPKT + COTP data TPDU (end of TSDU) around one S7 PDU.
std::vector<uint8_t> WrapData(std::span<const uint8_t> s7Pdu);

// Declared length of a TPKT from its 4-byte header, or kErrMalformed (wrong version, or a length
// that cannot hold a COTP header).
int TpktLength(std::span<const uint8_t> header);

// One received TPDU.
struct Tpdu {
  uint8_t type = 0;                  // kCotpData, kCotpConnectConfirm, …
  bool endOfTsdu = false;            // data TPDU: last fragment of an S7 PDU
  std::span<const uint8_t> payload;  // data TPDU: the S7 bytes
};
// Checks TPKT and COTP header of a whole frame; kOk or kErrMalformed.
int DecodeTpdu(std::span<const uint8_t> frame, Tpdu& out);

// One variable of a read or write request.
struct ItemAddress {
  uint8_t transportSize = kTsByte;
  uint16_t count = 0;    // elements of transportSize
  uint16_t dbNumber = 0;
  uint8_t area = 0;
  uint32_t address = 0;  // bit address, or the element number for timers and counters
};
// Bytes of a byte-wise variable: area, DB number, first byte, byte count. Timer and counter areas
// (0x1C to 0x1F) count 2-byte elements from an element number.
ItemAddress ByteItem(int area, int dbNumber, int start, int bytes);
// One bit at bit address byte * 8 + bit.
ItemAddress BitItem(int area, int dbNumber, int bitAddress);
// Bytes the controller sends for an item.
std::size_t ItemDataBytes(const ItemAddress& item);

// Setup communication job asking for the given PDU size.
std::vector<uint8_t> EncodeSetup(uint16_t pduRef, uint16_t pduSize = kRequestedPduSize);
// Answer to the setup job: the negotiated PDU size.
int DecodeSetupReply(std::span<const uint8_t> s7Pdu, uint16_t pduRef, uint16_t& pduSize);

// Read var job.
std::vector<uint8_t> EncodeReadRequest(uint16_t pduRef, std::span<const ItemAddress> items);
// Sizes of the job and of its full answer, to check against the PDU size before sending.
std::size_t ReadRequestSize(std::size_t itemCount);
std::size_t ReadReplySize(std::span<const ItemAddress> items);

struct ItemResult {
  int code = kErrNoResult;   // kOk or the item's return code
  std::vector<uint8_t> data; // the item's bytes when code is kOk
};
// Answer to a read var job: one result per requested item, each checked against its request.
// A job-level error gives its code and no results.
int DecodeReadReply(std::span<const uint8_t> s7Pdu, uint16_t pduRef, std::span<const ItemAddress> items,
                    std::vector<ItemResult>& results);

// Write var job of one item: bytes for a byte-wise item, one byte (0 or 1) for a bit item.
std::vector<uint8_t> EncodeWriteRequest(uint16_t pduRef, const ItemAddress& item, std::span<const uint8_t> data);
std::size_t WriteRequestSize(std::size_t dataBytes);
// Answer to a one-item write var job: kOk, the item's return code, a job error or kErrMalformed.
int DecodeWriteReply(std::span<const uint8_t> s7Pdu, uint16_t pduRef);

// Big-endian stores into a buffer (the controller's byte order) and loads from one.
void Put8(uint8_t* at, uint32_t value);
void Put16(uint8_t* at, uint32_t value);
void Put32(uint8_t* at, uint32_t value);
void PutFloat(uint8_t* at, float value);
uint32_t Load16(const uint8_t* at);
uint32_t Load32(const uint8_t* at);
float LoadFloat(const uint8_t* at);

}  // namespace platform::s7
