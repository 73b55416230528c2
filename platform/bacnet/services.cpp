#include "platform/bacnet/services.h"

#include "platform/bacnet/apdu.h"
#include "platform/bacnet/tags.h"

namespace platform::bacnet {

namespace {

constexpr uint8_t kMaxPriority = 16;
constexpr uint64_t kMaxPropertyId = 4194303;

// Reads an optional context-tagged unsigned array index.
bool DecodeOptionalIndex(ByteReader& r, uint8_t tagNumber, uint32_t& index) {
  Tag tag;
  index = kAllElements;
  if (!PeekTag(r, tag) || !tag.IsContext(tagNumber)) return true;
  uint64_t v = 0;
  if (!DecodeContextUnsigned(r, tagNumber, v) || v > 0xFFFFFFFFu) return false;
  index = static_cast<uint32_t>(v);
  return true;
}

bool DecodeProperty(ByteReader& r, uint8_t tagNumber, uint32_t& property) {
  uint64_t v = 0;
  if (!DecodeContextUnsigned(r, tagNumber, v) || v > kMaxPropertyId) return false;
  property = static_cast<uint32_t>(v);
  return true;
}

bool ExpectOpening(ByteReader& r, uint8_t tagNumber) {
  Tag tag;
  if (!PeekTag(r, tag) || !tag.IsOpening(tagNumber)) return false;
  return DecodeTag(r, tag);
}

bool ExpectClosing(ByteReader& r, uint8_t tagNumber) {
  Tag tag;
  if (!PeekTag(r, tag) || !tag.IsClosing(tagNumber)) return false;
  return DecodeTag(r, tag);
}

bool NextIsClosing(const ByteReader& r, uint8_t tagNumber) {
  Tag tag;
  return PeekTag(r, tag) && tag.IsClosing(tagNumber);
}

// The bytes between an opening tag (already read) and its closing tag; the reader ends after the
// closing tag.
bool ReadEnclosed(ByteReader& r, uint8_t tagNumber, std::span<const uint8_t>& inside) {
  const std::span<const uint8_t> start = r.Rest();
  ByteReader probe = r;
  if (!SkipToClosingTag(probe, tagNumber)) return false;
  const std::size_t used = probe.Position() - r.Position();
  const std::size_t closingLength = tagNumber >= 15 ? 2 : 1;  // extended tag numbers take a byte more
  inside = start.subspan(0, used - closingLength);
  r = probe;
  return true;
}

}  // namespace

void EncodeWhoIs(ByteWriter& writer, std::optional<WhoIsLimits> limits) {
  EncodeUnconfirmedHeader(writer, service::kWhoIs);
  if (limits && limits->low <= kMaxInstance && limits->high <= kMaxInstance) {
    EncodeContextUnsigned(writer, 0, limits->low);
    EncodeContextUnsigned(writer, 1, limits->high);
  }
}

int DecodeWhoIs(std::span<const uint8_t> serviceData, std::optional<WhoIsLimits>& limits) {
  ByteReader r(serviceData);
  limits.reset();
  if (r.AtEnd()) return 0;
  uint64_t low = 0, high = 0;
  if (!DecodeContextUnsigned(r, 0, low) || !DecodeContextUnsigned(r, 1, high)) return -1;
  if (low > kMaxInstance || high > kMaxInstance) return -1;
  limits = WhoIsLimits{static_cast<uint32_t>(low), static_cast<uint32_t>(high)};
  return static_cast<int>(r.Position());
}

void EncodeIAm(ByteWriter& writer, const IAm& iam) {
  EncodeUnconfirmedHeader(writer, service::kIAm);
  EncodeApplicationObjectId(writer, ObjectId{objecttype::kDevice, iam.deviceInstance});
  EncodeApplicationUnsigned(writer, iam.maxApdu);
  EncodeApplicationEnumerated(writer, iam.segmentation);
  EncodeApplicationUnsigned(writer, iam.vendorId);
}

int DecodeIAm(std::span<const uint8_t> serviceData, IAm& iam) {
  ByteReader r(serviceData);
  ObjectId device;
  uint64_t maxApdu = 0, segmentation = 0, vendor = 0;
  if (!DecodeApplicationObjectId(r, device) || device.type != objecttype::kDevice) return -1;
  if (!DecodeApplicationUnsigned(r, maxApdu) || maxApdu > 0xFFFF) return -1;
  if (!DecodeApplicationEnumerated(r, segmentation) || segmentation > 0xFF) return -1;
  if (!DecodeApplicationUnsigned(r, vendor) || vendor > 0xFFFF) return -1;
  iam.deviceInstance = device.instance;
  iam.maxApdu = static_cast<uint32_t>(maxApdu);
  iam.segmentation = static_cast<uint8_t>(segmentation);
  iam.vendorId = static_cast<uint16_t>(vendor);
  return static_cast<int>(r.Position());
}

void EncodeReadPropertyRequest(ByteWriter& writer, uint8_t invokeId, const ReadPropertyRequest& request) {
  EncodeConfirmedHeader(writer, invokeId, service::kReadProperty);
  EncodeContextObjectId(writer, 0, request.object);
  EncodeContextEnumerated(writer, 1, request.property);
  if (request.arrayIndex != kAllElements) EncodeContextUnsigned(writer, 2, request.arrayIndex);
}

int DecodeReadPropertyRequest(std::span<const uint8_t> serviceData, ReadPropertyRequest& request) {
  ByteReader r(serviceData);
  ReadPropertyRequest q;
  if (!DecodeContextObjectId(r, 0, q.object) || !DecodeProperty(r, 1, q.property) ||
      !DecodeOptionalIndex(r, 2, q.arrayIndex) || !r.AtEnd())
    return -1;
  request = q;
  return static_cast<int>(r.Position());
}

void EncodeReadPropertyAck(ByteWriter& writer, uint8_t invokeId, const ReadPropertyRequest& request,
                           std::span<const ApplicationValue> values) {
  EncodeComplexAckHeader(writer, invokeId, service::kReadProperty);
  EncodeContextObjectId(writer, 0, request.object);
  EncodeContextEnumerated(writer, 1, request.property);
  if (request.arrayIndex != kAllElements) EncodeContextUnsigned(writer, 2, request.arrayIndex);
  EncodeOpeningTag(writer, 3);
  for (const ApplicationValue& v : values) EncodeApplicationValue(writer, v);
  EncodeClosingTag(writer, 3);
}

int DecodeReadPropertyAck(std::span<const uint8_t> serviceData, ReadPropertyAck& ack) {
  ByteReader r(serviceData);
  ReadPropertyAck a;
  if (!DecodeContextObjectId(r, 0, a.object) || !DecodeProperty(r, 1, a.property) ||
      !DecodeOptionalIndex(r, 2, a.arrayIndex) || !ExpectOpening(r, 3) || !ReadEnclosed(r, 3, a.value))
    return -1;
  ack = a;
  return static_cast<int>(r.Position());
}

void EncodeReadPropertyMultipleRequest(ByteWriter& writer, uint8_t invokeId,
                                       std::span<const ReadAccessSpec> specs) {
  EncodeConfirmedHeader(writer, invokeId, service::kReadPropertyMultiple);
  for (const ReadAccessSpec& access : specs) {
    EncodeContextObjectId(writer, 0, access.object);
    EncodeOpeningTag(writer, 1);
    for (const PropertyReference& p : access.properties) {
      EncodeContextEnumerated(writer, 0, p.property);
      if (p.arrayIndex != kAllElements) EncodeContextUnsigned(writer, 1, p.arrayIndex);
    }
    EncodeClosingTag(writer, 1);
  }
}

void EncodeReadPropertyMultipleAck(ByteWriter& writer, uint8_t invokeId,
                                   std::span<const ReadAccessResult> results) {
  EncodeComplexAckHeader(writer, invokeId, service::kReadPropertyMultiple);
  for (const ReadAccessResult& object : results) {
    EncodeContextObjectId(writer, 0, object.object);
    EncodeOpeningTag(writer, 1);
    for (const PropertyResult& p : object.results) {
      EncodeContextEnumerated(writer, 2, p.property);
      if (p.arrayIndex != kAllElements) EncodeContextUnsigned(writer, 3, p.arrayIndex);
      if (p.isError) {
        EncodeOpeningTag(writer, 5);
        EncodeApplicationEnumerated(writer, p.errorClass);
        EncodeApplicationEnumerated(writer, p.errorCode);
        EncodeClosingTag(writer, 5);
      } else {
        EncodeOpeningTag(writer, 4);
        for (const ApplicationValue& v : p.values) EncodeApplicationValue(writer, v);
        EncodeClosingTag(writer, 4);
      }
    }
    EncodeClosingTag(writer, 1);
  }
}

int DecodeReadPropertyMultipleAck(std::span<const uint8_t> serviceData, std::vector<ReadAccessResult>& results) {
  ByteReader r(serviceData);
  std::vector<ReadAccessResult> decoded;
  while (!r.AtEnd()) {
    ReadAccessResult object;
    if (!DecodeContextObjectId(r, 0, object.object) || !ExpectOpening(r, 1)) return -1;
    while (!NextIsClosing(r, 1)) {
      PropertyResult p;
      if (!DecodeProperty(r, 2, p.property) || !DecodeOptionalIndex(r, 3, p.arrayIndex)) return -1;
      Tag tag;
      if (!DecodeTag(r, tag)) return -1;
      if (tag.IsOpening(4)) {
        while (!NextIsClosing(r, 4)) {
          Tag next;
          if (!PeekTag(r, next)) return -1;
          if (next.context) {
            // Constructed data of complex properties: skip it whole.
            if (!DecodeTag(r, next)) return -1;
            if (next.opening) {
              if (!SkipToClosingTag(r, next.number)) return -1;
            } else if (next.closing || !r.Skip(next.ContentLength())) {
              return -1;
            }
            continue;
          }
          ApplicationValue value;
          if (!DecodeApplicationValue(r, value)) return -1;
          p.values.push_back(std::move(value));
        }
        if (!ExpectClosing(r, 4)) return -1;
      } else if (tag.IsOpening(5)) {
        uint64_t cls = 0, code = 0;
        if (!DecodeApplicationEnumerated(r, cls) || !DecodeApplicationEnumerated(r, code) ||
            cls > 0xFFFF || code > 0xFFFF || !ExpectClosing(r, 5))
          return -1;
        p.isError = true;
        p.errorClass = static_cast<uint32_t>(cls);
        p.errorCode = static_cast<uint32_t>(code);
      } else {
        return -1;
      }
      object.results.push_back(std::move(p));
    }
    if (!ExpectClosing(r, 1)) return -1;
    decoded.push_back(std::move(object));
  }
  if (decoded.empty()) return -1;
  results = std::move(decoded);
  return static_cast<int>(r.Position());
}

void EncodeWritePropertyRequest(ByteWriter& writer, uint8_t invokeId, const WritePropertyRequest& request) {
  EncodeConfirmedHeader(writer, invokeId, service::kWriteProperty);
  EncodeContextObjectId(writer, 0, request.object);
  EncodeContextEnumerated(writer, 1, request.property);
  if (request.arrayIndex != kAllElements) EncodeContextUnsigned(writer, 2, request.arrayIndex);
  EncodeOpeningTag(writer, 3);
  EncodeApplicationValue(writer, request.value);
  EncodeClosingTag(writer, 3);
  if (request.priority != 0) EncodeContextUnsigned(writer, 4, request.priority);
}

int DecodeWritePropertyRequest(std::span<const uint8_t> serviceData, WritePropertyRequest& request) {
  ByteReader r(serviceData);
  WritePropertyRequest q;
  if (!DecodeContextObjectId(r, 0, q.object) || !DecodeProperty(r, 1, q.property) ||
      !DecodeOptionalIndex(r, 2, q.arrayIndex) || !ExpectOpening(r, 3) ||
      !DecodeApplicationValue(r, q.value) || !ExpectClosing(r, 3))
    return -1;
  Tag tag;
  if (PeekTag(r, tag) && tag.IsContext(4)) {
    uint64_t priority = 0;
    if (!DecodeContextUnsigned(r, 4, priority) || priority < 1 || priority > kMaxPriority) return -1;
    q.priority = static_cast<uint8_t>(priority);
  }
  if (!r.AtEnd()) return -1;
  request = q;
  return static_cast<int>(r.Position());
}

}  // namespace platform::bacnet
