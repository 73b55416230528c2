#pragma once
// Application layer PDU headers: confirmed and unconfirmed requests, simple and complex
// acknowledgements, Error, Reject and Abort.
#include <cstdint>
#include <span>

#include "platform/bacnet/byte_cursor.h"

namespace platform::bacnet {

enum class PduType : uint8_t {
  kConfirmedRequest = 0, kUnconfirmedRequest = 1, kSimpleAck = 2, kComplexAck = 3,
  kSegmentAck = 4, kError = 5, kReject = 6, kAbort = 7,
};

namespace service {
// Confirmed services.
constexpr uint8_t kReadProperty = 12, kReadPropertyMultiple = 14, kWriteProperty = 15;
// Unconfirmed services.
constexpr uint8_t kIAm = 0, kWhoIs = 8;
}  // namespace service

namespace rejectreason {
constexpr uint8_t kOther = 0, kInvalidTag = 4, kMissingRequiredParameter = 5, kUnrecognizedService = 9;
}
namespace abortreason {
constexpr uint8_t kOther = 0, kBufferOverflow = 1, kSegmentationNotSupported = 4;
}

// Max-APDU-length-accepted code of 1476 bytes, the largest that fits a BACnet/IP datagram.
constexpr uint8_t kMaxApduCode1476 = 5;

struct ApduHeader {
  PduType type = PduType::kConfirmedRequest;
  bool segmented = false;
  bool moreFollows = false;
  bool segmentedResponseAccepted = false;
  uint8_t maxSegmentsCode = 0;
  uint16_t maxApdu = 0;          // confirmed request: the sender's max APDU length in bytes
  uint8_t invokeId = 0;
  uint8_t sequenceNumber = 0;
  uint8_t windowSize = 0;
  uint8_t serviceChoice = 0;     // request, ack and Error PDUs
  uint8_t reason = 0;            // Reject and Abort PDUs
  bool fromServer = false;       // Abort PDU
};

// Decodes the header; serviceData is what follows. False on truncation or an unknown PDU type.
bool DecodeApdu(std::span<const uint8_t> apdu, ApduHeader& header, std::span<const uint8_t>& serviceData);

// Max APDU length of a max-APDU code (50, 128, 206, 480, 1024, 1476); 0 for a reserved code.
uint16_t MaxApduFromCode(uint8_t code);

// Our confirmed requests: no segmentation, max APDU 1476.
void EncodeConfirmedHeader(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice);
void EncodeUnconfirmedHeader(ByteWriter& writer, uint8_t serviceChoice);
void EncodeSimpleAck(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice);
void EncodeComplexAckHeader(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice);
// Error PDU with the plain error (class and code as application enumerated values).
void EncodeError(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice, uint32_t errorClass,
                 uint32_t errorCode);
void EncodeReject(ByteWriter& writer, uint8_t invokeId, uint8_t reason);
void EncodeAbort(ByteWriter& writer, uint8_t invokeId, uint8_t reason, bool fromServer);

// Error class and code from the service data of an Error PDU. False when they are not there.
bool DecodeErrorService(std::span<const uint8_t> serviceData, uint32_t& errorClass, uint32_t& errorCode);

}  // namespace platform::bacnet
