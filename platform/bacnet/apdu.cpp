#include "platform/bacnet/apdu.h"

#include "platform/bacnet/tags.h"

namespace platform::bacnet {

namespace {
constexpr uint8_t kSegmentedMessage = 0x08;
constexpr uint8_t kMoreFollows = 0x04;
constexpr uint8_t kSegmentedResponseAccepted = 0x02;
constexpr uint8_t kAbortFromServer = 0x01;
constexpr uint8_t kComplexErrorTag = 0;  // services whose Error carries the error in [0]
}  // namespace

uint16_t MaxApduFromCode(uint8_t code) {
  static constexpr uint16_t kLengths[] = {50, 128, 206, 480, 1024, 1476};
  return code < 6 ? kLengths[code] : 0;
}

bool DecodeApdu(std::span<const uint8_t> apdu, ApduHeader& header, std::span<const uint8_t>& serviceData) {
  ByteReader r(apdu);
  uint8_t first = 0;
  if (!r.ReadU8(first)) return false;
  ApduHeader h;
  h.type = static_cast<PduType>(first >> 4);
  switch (h.type) {
    case PduType::kConfirmedRequest: {
      uint8_t sizes = 0;
      h.segmented = (first & kSegmentedMessage) != 0;
      h.moreFollows = (first & kMoreFollows) != 0;
      h.segmentedResponseAccepted = (first & kSegmentedResponseAccepted) != 0;
      if (!r.ReadU8(sizes) || !r.ReadU8(h.invokeId)) return false;
      h.maxSegmentsCode = static_cast<uint8_t>((sizes >> 4) & 0x07);
      h.maxApdu = MaxApduFromCode(sizes & 0x0F);
      if (h.segmented && (!r.ReadU8(h.sequenceNumber) || !r.ReadU8(h.windowSize))) return false;
      if (!r.ReadU8(h.serviceChoice)) return false;
      break;
    }
    case PduType::kUnconfirmedRequest:
      if (!r.ReadU8(h.serviceChoice)) return false;
      break;
    case PduType::kSimpleAck:
      if (!r.ReadU8(h.invokeId) || !r.ReadU8(h.serviceChoice)) return false;
      break;
    case PduType::kComplexAck:
      h.segmented = (first & kSegmentedMessage) != 0;
      h.moreFollows = (first & kMoreFollows) != 0;
      if (!r.ReadU8(h.invokeId)) return false;
      if (h.segmented && (!r.ReadU8(h.sequenceNumber) || !r.ReadU8(h.windowSize))) return false;
      if (!r.ReadU8(h.serviceChoice)) return false;
      break;
    case PduType::kSegmentAck:
      if (!r.ReadU8(h.invokeId) || !r.ReadU8(h.sequenceNumber) || !r.ReadU8(h.windowSize)) return false;
      h.fromServer = (first & kAbortFromServer) != 0;
      break;
    case PduType::kError:
      if (!r.ReadU8(h.invokeId) || !r.ReadU8(h.serviceChoice)) return false;
      break;
    case PduType::kReject:
      if (!r.ReadU8(h.invokeId) || !r.ReadU8(h.reason)) return false;
      break;
    case PduType::kAbort:
      h.fromServer = (first & kAbortFromServer) != 0;
      if (!r.ReadU8(h.invokeId) || !r.ReadU8(h.reason)) return false;
      break;
    default:
      return false;
  }
  header = h;
  serviceData = r.Rest();
  return true;
}

void EncodeConfirmedHeader(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice) {
  writer.PutU8(static_cast<uint8_t>(PduType::kConfirmedRequest) << 4);
  writer.PutU8(kMaxApduCode1476);  // max segments unspecified, 1476 bytes
  writer.PutU8(invokeId);
  writer.PutU8(serviceChoice);
}

void EncodeUnconfirmedHeader(ByteWriter& writer, uint8_t serviceChoice) {
  writer.PutU8(static_cast<uint8_t>(PduType::kUnconfirmedRequest) << 4);
  writer.PutU8(serviceChoice);
}

void EncodeSimpleAck(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice) {
  writer.PutU8(static_cast<uint8_t>(PduType::kSimpleAck) << 4);
  writer.PutU8(invokeId);
  writer.PutU8(serviceChoice);
}

void EncodeComplexAckHeader(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice) {
  writer.PutU8(static_cast<uint8_t>(PduType::kComplexAck) << 4);
  writer.PutU8(invokeId);
  writer.PutU8(serviceChoice);
}

void EncodeError(ByteWriter& writer, uint8_t invokeId, uint8_t serviceChoice, uint32_t errorClass,
                 uint32_t errorCode) {
  writer.PutU8(static_cast<uint8_t>(PduType::kError) << 4);
  writer.PutU8(invokeId);
  writer.PutU8(serviceChoice);
  EncodeApplicationEnumerated(writer, errorClass);
  EncodeApplicationEnumerated(writer, errorCode);
}

void EncodeReject(ByteWriter& writer, uint8_t invokeId, uint8_t reason) {
  writer.PutU8(static_cast<uint8_t>(PduType::kReject) << 4);
  writer.PutU8(invokeId);
  writer.PutU8(reason);
}

void EncodeAbort(ByteWriter& writer, uint8_t invokeId, uint8_t reason, bool fromServer) {
  writer.PutU8(static_cast<uint8_t>((static_cast<uint8_t>(PduType::kAbort) << 4) |
                                    (fromServer ? kAbortFromServer : 0)));
  writer.PutU8(invokeId);
  writer.PutU8(reason);
}

bool DecodeErrorService(std::span<const uint8_t> serviceData, uint32_t& errorClass, uint32_t& errorCode) {
  ByteReader r(serviceData);
  // Some services wrap the error in context tag 0 (followed by more data we do not need).
  Tag tag;
  if (PeekTag(r, tag) && tag.IsOpening(kComplexErrorTag)) DecodeTag(r, tag);
  uint64_t cls = 0, code = 0;
  if (!DecodeApplicationEnumerated(r, cls) || !DecodeApplicationEnumerated(r, code)) return false;
  if (cls > 0xFFFF || code > 0xFFFF) return false;
  errorClass = static_cast<uint32_t>(cls);
  errorCode = static_cast<uint32_t>(code);
  return true;
}

}  // namespace platform::bacnet
