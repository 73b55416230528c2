#pragma once
// Service requests and acknowledgements used by the client: Who-Is, I-Am, ReadProperty,
// ReadPropertyMultiple and WriteProperty. The Encode* functions write a whole APDU (header
// included); the Decode* functions take the service data that follows the APDU header and
// return the number of bytes decoded, or -1 when the data is not that service.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/bacnet/byte_cursor.h"
#include "platform/bacnet/types.h"

namespace platform::bacnet {

struct WhoIsLimits {
  uint32_t low = 0;
  uint32_t high = 0;
};

// The limits are encoded only when both are at most 4194303.
void EncodeWhoIs(ByteWriter& writer, std::optional<WhoIsLimits> limits);
// limits stays empty for a Who-Is without range.
int DecodeWhoIs(std::span<const uint8_t> serviceData, std::optional<WhoIsLimits>& limits);

struct IAm {
  uint32_t deviceInstance = 0;
  uint32_t maxApdu = 0;
  uint8_t segmentation = 0;
  uint16_t vendorId = 0;
};
void EncodeIAm(ByteWriter& writer, const IAm& iam);
int DecodeIAm(std::span<const uint8_t> serviceData, IAm& iam);

struct ReadPropertyRequest {
  ObjectId object;
  uint32_t property = property::kPresentValue;
  uint32_t arrayIndex = kAllElements;
};
void EncodeReadPropertyRequest(ByteWriter& writer, uint8_t invokeId, const ReadPropertyRequest& request);
int DecodeReadPropertyRequest(std::span<const uint8_t> serviceData, ReadPropertyRequest& request);

struct ReadPropertyAck {
  ObjectId object;
  uint32_t property = 0;
  uint32_t arrayIndex = kAllElements;
  std::span<const uint8_t> value;  // the application data inside the value's tags
};
void EncodeReadPropertyAck(ByteWriter& writer, uint8_t invokeId, const ReadPropertyRequest& request,
                           std::span<const ApplicationValue> values);
int DecodeReadPropertyAck(std::span<const uint8_t> serviceData, ReadPropertyAck& ack);

struct PropertyReference {
  uint32_t property = property::kPresentValue;
  uint32_t arrayIndex = kAllElements;
};
struct ReadAccessSpec {
  ObjectId object;
  std::vector<PropertyReference> properties;
};
void EncodeReadPropertyMultipleRequest(ByteWriter& writer, uint8_t invokeId,
                                       std::span<const ReadAccessSpec> specs);

// One property of one object in a ReadPropertyMultiple acknowledgement: its values, or an error.
struct PropertyResult {
  uint32_t property = 0;
  uint32_t arrayIndex = kAllElements;
  bool isError = false;
  uint32_t errorClass = 0;
  uint32_t errorCode = 0;
  std::vector<ApplicationValue> values;  // application-tagged values only; constructed data skipped
};
struct ReadAccessResult {
  ObjectId object;
  std::vector<PropertyResult> results;
};
void EncodeReadPropertyMultipleAck(ByteWriter& writer, uint8_t invokeId,
                                   std::span<const ReadAccessResult> results);
int DecodeReadPropertyMultipleAck(std::span<const uint8_t> serviceData, std::vector<ReadAccessResult>& results);

struct WritePropertyRequest {
  ObjectId object;
  uint32_t property = property::kPresentValue;
  uint32_t arrayIndex = kAllElements;
  ApplicationValue value;
  uint8_t priority = 0;  // 0: not sent
};
void EncodeWritePropertyRequest(ByteWriter& writer, uint8_t invokeId, const WritePropertyRequest& request);
int DecodeWritePropertyRequest(std::span<const uint8_t> serviceData, WritePropertyRequest& request);

}  // namespace platform::bacnet
