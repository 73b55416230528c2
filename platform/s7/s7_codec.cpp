#include "platform/s7/s7_codec.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/s7/byte_cursor.h"

namespace platform::s7 {

namespace {

// COTP connect request fields.
constexpr uint8_t kCotpClass0 = 0x00;
constexpr uint8_t kParamTpduSize = 0xC0;
constexpr uint8_t kParamSourceTsap = 0xC1;
constexpr uint8_t kParamDestinationTsap = 0xC2;
constexpr uint8_t kTpduSize1024 = 0x0A;
constexpr uint8_t kEndOfTsdu = 0x80;
constexpr uint8_t kDataHeaderLength = 2;  // LI of a data TPDU: type and TPDU number

// S7 header.
constexpr uint8_t kRosctrJob = 0x01;
constexpr uint8_t kRosctrAck = 0x02;
constexpr uint8_t kRosctrAckData = 0x03;
constexpr std::size_t kJobHeaderSize = 10;
constexpr std::size_t kAckHeaderSize = 12;

// Functions.
constexpr uint8_t kFunctionSetup = 0xF0;
constexpr uint8_t kFunctionRead = 0x04;
constexpr uint8_t kFunctionWrite = 0x05;

// Address of one item: area, DB, byte and bit, type and count.
constexpr uint8_t kVarSpec = 0x12;
constexpr uint8_t kVarSpecLength = 0x0A;
constexpr uint8_t kSyntaxAny = 0x10;
constexpr std::size_t kItemSize = 12;

// Data transport sizes of answers and write data.
constexpr uint8_t kDataNull = 0x00;
constexpr uint8_t kDataBit = 0x03;
constexpr uint8_t kDataBytes = 0x04;    // length in bits
constexpr uint8_t kDataInteger = 0x05;  // length in bits
constexpr uint8_t kDataReal = 0x07;     // length in bytes
constexpr uint8_t kDataOctets = 0x09;   // length in bytes
constexpr std::size_t kDataItemHeader = 4;
constexpr uint8_t kItemOk = 0xFF;

// Timer and counter areas address elements, not bits.
constexpr int kFirstTimerCounterArea = 0x1C;
constexpr int kLastTimerCounterArea = 0x1F;
constexpr std::size_t kTimerCounterElement = 2;

// Return codes a controller gives a failed item.
bool IsItemError(uint8_t code) {
  switch (code) {
    case 0x01:  // hardware fault
    case 0x03:  // access to the object not allowed
    case 0x05:  // address out of range
    case 0x06:  // data type not supported
    case 0x07:  // data type inconsistent
    case 0x0A:  // object does not exist
      return true;
    default:
      return false;
  }
}

bool IsTimerOrCounter(int area) { return area >= kFirstTimerCounterArea && area <= kLastTimerCounterArea; }

void WriteJobHeader(ByteWriter& w, uint16_t pduRef, uint16_t paramLength, uint16_t dataLength) {
  w.U8(kS7ProtocolId);
  w.U8(kRosctrJob);
  w.U16(0);  // redundancy identification
  w.U16(pduRef);
  w.U16(paramLength);
  w.U16(dataLength);
}

void WriteItem(ByteWriter& w, const ItemAddress& item) {
  w.U8(kVarSpec);
  w.U8(kVarSpecLength);
  w.U8(kSyntaxAny);
  w.U8(item.transportSize);
  w.U16(item.count);
  w.U16(item.dbNumber);
  w.U8(item.area);
  w.U24(item.address);
}

struct AckHeader {
  std::span<const uint8_t> params;
  std::span<const uint8_t> data;
};

// Checks the header of an answer: protocol id, ack type, PDU reference echo, the error fields and
// that parameter and data lengths account for exactly the bytes present.
int ReadAckHeader(std::span<const uint8_t> pdu, uint16_t pduRef, AckHeader& out) {
  ByteReader r(pdu);
  uint8_t protocol = 0, rosctr = 0, errorClass = 0, errorCode = 0;
  uint16_t redundancy = 0, ref = 0, paramLength = 0, dataLength = 0;
  if (!r.U8(protocol) || !r.U8(rosctr) || !r.U16(redundancy) || !r.U16(ref) || !r.U16(paramLength) ||
      !r.U16(dataLength)) {
    return kErrMalformed;
  }
  if (protocol != kS7ProtocolId || (rosctr != kRosctrAck && rosctr != kRosctrAckData)) return kErrMalformed;
  if (!r.U8(errorClass) || !r.U8(errorCode)) return kErrMalformed;
  if (ref != pduRef) return kErrMalformed;
  if (r.Remaining() != static_cast<std::size_t>(paramLength) + dataLength) return kErrMalformed;
  if (errorClass != 0 || errorCode != 0) return (errorClass << 8) | errorCode;
  if (rosctr != kRosctrAckData) return kErrMalformed;
  if (!r.Bytes(paramLength, out.params) || !r.Bytes(dataLength, out.data)) return kErrMalformed;
  return kOk;
}

// Bytes of data in an answer item from its transport size and length field; false for a size we
// do not know.
bool DataBytesOf(uint8_t transport, uint16_t length, std::size_t& bytes) {
  switch (transport) {
    case kDataNull:
      bytes = 0;
      return length == 0;
    case kDataBit:
    case kDataBytes:
    case kDataInteger:
      bytes = (static_cast<std::size_t>(length) + 7) / 8;
      return true;
    case kDataReal:
    case kDataOctets:
      bytes = length;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ErrorText(int code) {
  switch (code) {
    case kOk: return "ok";
    case kErrTimeout: return "timeout: no answer from the PLC";
    case kErrClosed: return "the connection to the PLC is closed";
    case kErrMalformed: return "malformed or unexpected answer from the PLC";
    case kErrPduTooSmall: return "request or answer does not fit the negotiated PDU size";
    case kErrRefused: return "the PLC refused the connection";
    case kErrNotConnected: return "not connected to the PLC";
    case kErrNoResult: return "no such result in the answer";
    // Item return codes.
    case 0x01: return "the PLC reports a hardware fault";
    case 0x03: return "access to the object is not allowed";
    case 0x05: return "the address is out of range";
    case 0x06: return "the data type is not supported";
    case 0x07: return "the data type is inconsistent";
    case 0x0A: return "the object does not exist in the PLC";
    default: break;
  }
  if (code > 0xFF) {
    switch (code >> 8) {
      case 0x81: return "job refused: application relationship error (" + std::to_string(code) + ")";
      case 0x82: return "job refused: object definition error (" + std::to_string(code) + ")";
      case 0x83: return "job refused: no resources available (" + std::to_string(code) + ")";
      case 0x84: return "job refused: error on service processing (" + std::to_string(code) + ")";
      case 0x85: return "job refused: error on supplies (" + std::to_string(code) + ")";
      case 0x87: return "job refused: access error (" + std::to_string(code) + ")";
      default: return "job refused by the PLC (" + std::to_string(code) + ")";
    }
  }
  if (code > 0) return "item error " + std::to_string(code) + " from the PLC";
  return "unknown error " + std::to_string(code);
}

bool TsapsFor(int protocol, int rack, int slot, int communicationType, uint16_t& localTsap,
              uint16_t& remoteTsap) {
  constexpr uint16_t kLocalTsap = 0x0100;
  constexpr uint16_t kCp243Tsap = 0x4D57;  // "MW"
  constexpr int kSlotsPerRack = 32;
  if (protocol == kProtoIsoTcp) {
    localTsap = kLocalTsap;
    remoteTsap = static_cast<uint16_t>(((communicationType & 0xFF) << 8) | ((rack * kSlotsPerRack + slot) & 0xFF));
    return true;
  }
  if (protocol == kProtoIsoTcp243) {
    localTsap = kCp243Tsap;
    remoteTsap = kCp243Tsap;
    return true;
  }
  return false;
}

std::vector<uint8_t> EncodeConnectRequest(uint16_t localTsap, uint16_t remoteTsap, uint16_t sourceRef) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U8(kTpktVersion);
  w.U8(0);
  w.U16(0);  // length, patched below
  const std::size_t li = w.Size();
  w.U8(0);   // COTP length indicator, patched below
  w.U8(kCotpConnectRequest);
  w.U16(0);  // destination reference
  w.U16(sourceRef);
  w.U8(kCotpClass0);
  w.U8(kParamTpduSize);
  w.U8(1);
  w.U8(kTpduSize1024);
  w.U8(kParamSourceTsap);
  w.U8(2);
  w.U16(localTsap);
  w.U8(kParamDestinationTsap);
  w.U8(2);
  w.U16(remoteTsap);
  out[li] = static_cast<uint8_t>(out.size() - li - 1);
  w.PatchU16(2, static_cast<uint16_t>(out.size()));
  return out;
}

std::vector<uint8_t> WrapData(std::span<const uint8_t> s7Pdu) {
  std::vector<uint8_t> out;
  out.reserve(kTpktHeaderSize + 3 + s7Pdu.size());
  ByteWriter w(out);
  w.U8(kTpktVersion);
  w.U8(0);
  w.U16(static_cast<uint16_t>(kTpktHeaderSize + 3 + s7Pdu.size()));
  w.U8(kDataHeaderLength);
  w.U8(kCotpData);
  w.U8(kEndOfTsdu);
  w.Bytes(s7Pdu);
  return out;
}

int TpktLength(std::span<const uint8_t> header) {
  if (header.size() < kTpktHeaderSize || header[0] != kTpktVersion) return kErrMalformed;
  const int length = (header[2] << 8) | header[3];
  // The smallest TPDU is a length indicator and a type.
  if (length < static_cast<int>(kTpktHeaderSize) + 2) return kErrMalformed;
  return length;
}

int DecodeTpdu(std::span<const uint8_t> frame, Tpdu& out) {
  ByteReader r(frame);
  uint8_t version = 0, reserved = 0, li = 0, type = 0;
  uint16_t length = 0;
  if (!r.U8(version) || !r.U8(reserved) || !r.U16(length)) return kErrMalformed;
  if (version != kTpktVersion || length != frame.size()) return kErrMalformed;
  if (!r.U8(li) || li < 1 || li > r.Remaining() || !r.U8(type)) return kErrMalformed;
  out = Tpdu{};
  out.type = static_cast<uint8_t>(type & 0xF0);
  if (out.type == kCotpData) {
    uint8_t number = 0;
    if (li != kDataHeaderLength || !r.U8(number)) return kErrMalformed;
    out.endOfTsdu = (number & kEndOfTsdu) != 0;
    std::span<const uint8_t> payload;
    r.Bytes(r.Remaining(), payload);
    out.payload = payload;
    return kOk;
  }
  if (out.type == kCotpConnectConfirm || out.type == kCotpDisconnectRequest) {
    // Fixed part: references (4) and class or reason (1).
    if (li < 6) return kErrMalformed;
    r.Skip(li - 1);
    return r.Remaining() == 0 ? kOk : kErrMalformed;
  }
  r.Skip(li - 1);
  return kOk;
}

ItemAddress ByteItem(int area, int dbNumber, int start, int bytes) {
  ItemAddress item;
  item.area = static_cast<uint8_t>(area);
  item.dbNumber = static_cast<uint16_t>(dbNumber);
  if (IsTimerOrCounter(area)) {
    item.transportSize = static_cast<uint8_t>(area);
    item.count = static_cast<uint16_t>((bytes + kTimerCounterElement - 1) / kTimerCounterElement);
    item.address = static_cast<uint32_t>(start) & 0xFFFFFF;
  } else {
    item.transportSize = kTsByte;
    item.count = static_cast<uint16_t>(bytes);
    item.address = (static_cast<uint32_t>(start) * 8) & 0xFFFFFF;
  }
  return item;
}

ItemAddress BitItem(int area, int dbNumber, int bitAddress) {
  ItemAddress item;
  item.transportSize = kTsBit;
  item.count = 1;
  item.area = static_cast<uint8_t>(area);
  item.dbNumber = static_cast<uint16_t>(dbNumber);
  item.address = static_cast<uint32_t>(bitAddress) & 0xFFFFFF;
  return item;
}

std::size_t ItemDataBytes(const ItemAddress& item) {
  if (item.transportSize == kTsBit) return item.count;
  if (IsTimerOrCounter(item.transportSize)) return item.count * kTimerCounterElement;
  return item.count;
}

std::vector<uint8_t> EncodeSetup(uint16_t pduRef, uint16_t pduSize) {
  constexpr uint16_t kSetupParamLength = 8;
  constexpr uint16_t kMaxJobsInFlight = 1;
  std::vector<uint8_t> out;
  ByteWriter w(out);
  WriteJobHeader(w, pduRef, kSetupParamLength, 0);
  w.U8(kFunctionSetup);
  w.U8(0);
  w.U16(kMaxJobsInFlight);  // calling
  w.U16(kMaxJobsInFlight);  // called
  w.U16(pduSize);
  return out;
}

int DecodeSetupReply(std::span<const uint8_t> s7Pdu, uint16_t pduRef, uint16_t& pduSize) {
  AckHeader ack;
  const int code = ReadAckHeader(s7Pdu, pduRef, ack);
  if (code != kOk) return code;
  ByteReader r(ack.params);
  uint8_t function = 0, reserved = 0;
  uint16_t calling = 0, called = 0, size = 0;
  if (!r.U8(function) || !r.U8(reserved) || !r.U16(calling) || !r.U16(called) || !r.U16(size)) {
    return kErrMalformed;
  }
  if (function != kFunctionSetup || r.Remaining() != 0 || size == 0) return kErrMalformed;
  pduSize = size;
  return kOk;
}

std::size_t ReadRequestSize(std::size_t itemCount) { return kJobHeaderSize + 2 + itemCount * kItemSize; }

std::size_t ReadReplySize(std::span<const ItemAddress> items) {
  std::size_t size = kAckHeaderSize + 2;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t bytes = ItemDataBytes(items[i]);
    size += kDataItemHeader + bytes;
    if (bytes % 2 != 0 && i + 1 < items.size()) ++size;
  }
  return size;
}

std::vector<uint8_t> EncodeReadRequest(uint16_t pduRef, std::span<const ItemAddress> items) {
  std::vector<uint8_t> out;
  out.reserve(ReadRequestSize(items.size()));
  ByteWriter w(out);
  WriteJobHeader(w, pduRef, static_cast<uint16_t>(2 + items.size() * kItemSize), 0);
  w.U8(kFunctionRead);
  w.U8(static_cast<uint8_t>(items.size()));
  for (const ItemAddress& item : items) WriteItem(w, item);
  return out;
}

int DecodeReadReply(std::span<const uint8_t> s7Pdu, uint16_t pduRef, std::span<const ItemAddress> items,
                    std::vector<ItemResult>& results) {
  results.clear();
  AckHeader ack;
  const int code = ReadAckHeader(s7Pdu, pduRef, ack);
  if (code != kOk) return code;
  ByteReader params(ack.params);
  uint8_t function = 0, count = 0;
  if (!params.U8(function) || !params.U8(count) || params.Remaining() != 0) return kErrMalformed;
  if (function != kFunctionRead || count != items.size()) return kErrMalformed;
  ByteReader data(ack.data);
  std::vector<ItemResult> decoded(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    uint8_t returnCode = 0, transport = 0;
    uint16_t length = 0;
    if (!data.U8(returnCode) || !data.U8(transport) || !data.U16(length)) return kErrMalformed;
    std::size_t bytes = 0;
    if (returnCode != kItemOk && !IsItemError(returnCode)) return kErrMalformed;
    // A failed item carries no data, whatever length some servers leave in its header.
    if (returnCode != kItemOk && transport == kDataNull) length = 0;
    if (!DataBytesOf(transport, length, bytes)) return kErrMalformed;
    std::span<const uint8_t> value;
    if (!data.Bytes(bytes, value)) return kErrMalformed;
    if (returnCode == kItemOk) {
      const ItemAddress& item = items[i];
      // The answer must carry exactly what was asked: one bit as a bit, bytes in whole bytes.
      const bool bitItem = item.transportSize == kTsBit;
      if (bitItem && (transport != kDataBit || length != item.count)) return kErrMalformed;
      if (!bitItem && (transport == kDataBit || transport == kDataNull)) return kErrMalformed;
      if ((transport == kDataBytes || transport == kDataInteger) && length % 8 != 0) return kErrMalformed;
      if (bytes != ItemDataBytes(item)) return kErrMalformed;
      decoded[i].code = kOk;
      decoded[i].data.assign(value.begin(), value.end());
    } else {
      decoded[i].code = returnCode;
    }
    // Items after an odd-length item start on an even offset; servers do not all zero the fill.
    if (bytes % 2 != 0 && i + 1 < items.size() && !data.Skip(1)) return kErrMalformed;
  }
  if (data.Remaining() != 0) return kErrMalformed;
  results = std::move(decoded);
  return kOk;
}

std::size_t WriteRequestSize(std::size_t dataBytes) {
  return kJobHeaderSize + 2 + kItemSize + kDataItemHeader + dataBytes;
}

std::vector<uint8_t> EncodeWriteRequest(uint16_t pduRef, const ItemAddress& item, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(WriteRequestSize(data.size()));
  ByteWriter w(out);
  WriteJobHeader(w, pduRef, static_cast<uint16_t>(2 + kItemSize),
                 static_cast<uint16_t>(kDataItemHeader + data.size()));
  w.U8(kFunctionWrite);
  w.U8(1);
  WriteItem(w, item);
  w.U8(0);  // reserved return code of a request
  if (item.transportSize == kTsBit) {
    w.U8(kDataBit);
    w.U16(static_cast<uint16_t>(item.count));
  } else if (IsTimerOrCounter(item.transportSize)) {
    w.U8(kDataOctets);
    w.U16(static_cast<uint16_t>(data.size()));
  } else {
    w.U8(kDataBytes);
    w.U16(static_cast<uint16_t>(data.size() * 8));
  }
  w.Bytes(data);
  return out;
}

int DecodeWriteReply(std::span<const uint8_t> s7Pdu, uint16_t pduRef) {
  AckHeader ack;
  const int code = ReadAckHeader(s7Pdu, pduRef, ack);
  if (code != kOk) return code;
  ByteReader params(ack.params);
  uint8_t function = 0, count = 0, returnCode = 0;
  if (!params.U8(function) || !params.U8(count) || params.Remaining() != 0) return kErrMalformed;
  if (function != kFunctionWrite || count != 1) return kErrMalformed;
  ByteReader data(ack.data);
  if (!data.U8(returnCode) || data.Remaining() != 0) return kErrMalformed;
  if (returnCode == kItemOk) return kOk;
  return IsItemError(returnCode) ? returnCode : kErrMalformed;
}

void Put8(uint8_t* at, uint32_t value) { at[0] = static_cast<uint8_t>(value); }
void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
void Put32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}
void PutFloat(uint8_t* at, float value) { Put32(at, std::bit_cast<uint32_t>(value)); }
uint32_t Load16(const uint8_t* at) { return (static_cast<uint32_t>(at[0]) << 8) | at[1]; }
uint32_t Load32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}
float LoadFloat(const uint8_t* at) { return std::bit_cast<float>(Load32(at)); }

}  // namespace platform::s7
