#include "platform/bacnet/tags.h"

#include <bit>
#include <cstring>

namespace platform::bacnet {

namespace {

constexpr uint8_t kClassContext = 0x08;
constexpr uint8_t kLvtExtended = 5;      // length in the following byte(s)
constexpr uint8_t kLvtOpening = 6;
constexpr uint8_t kLvtClosing = 7;
constexpr uint8_t kExtendedTagNumber = 15;
constexpr uint8_t kLength16 = 254;       // extended length: 2 more bytes
constexpr uint8_t kLength32 = 255;       // extended length: 4 more bytes
constexpr int kMaxNesting = 32;          // deeper constructed data is refused

bool ReadTagHeader(ByteReader& reader, Tag& tag) {
  uint8_t first = 0;
  if (!reader.ReadU8(first)) return false;
  tag = Tag{};
  tag.number = static_cast<uint8_t>(first >> 4);
  tag.context = (first & kClassContext) != 0;
  if (tag.number == kExtendedTagNumber && !reader.ReadU8(tag.number)) return false;
  const uint8_t lvt = first & 0x07;
  if (lvt == kLvtOpening || lvt == kLvtClosing) {
    if (!tag.context) return false;
    tag.opening = lvt == kLvtOpening;
    tag.closing = lvt == kLvtClosing;
    return true;
  }
  if (lvt < kLvtExtended) {
    tag.lengthValue = lvt;
  } else {
    uint8_t ext = 0;
    if (!reader.ReadU8(ext)) return false;
    if (ext == kLength16) {
      uint16_t v = 0;
      if (!reader.ReadU16(v)) return false;
      tag.lengthValue = v;
    } else if (ext == kLength32) {
      if (!reader.ReadU32(tag.lengthValue)) return false;
    } else {
      tag.lengthValue = ext;
    }
  }
  return reader.Remaining() >= tag.ContentLength();
}

uint32_t UnsignedLength(uint64_t value) {
  uint32_t length = 1;
  while (length < 8 && (value >> (8 * length)) != 0) ++length;
  return length;
}

void PutUnsignedContent(ByteWriter& writer, uint64_t value, uint32_t length) {
  for (int i = static_cast<int>(length) - 1; i >= 0; --i) writer.PutU8(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t SignedLength(int64_t value) {
  uint32_t length = 1;
  while (length < 8) {
    const int64_t low = -(int64_t{1} << (8 * length - 1));
    const int64_t high = (int64_t{1} << (8 * length - 1)) - 1;
    if (value >= low && value <= high) break;
    ++length;
  }
  return length;
}

uint32_t PackObjectId(ObjectId id) {
  return (uint32_t{id.type} << 22) | (id.instance & kMaxInstance);
}

}  // namespace

uint32_t Tag::ContentLength() const {
  if (opening || closing) return 0;
  if (!context && number == kTagBoolean) return 0;
  return lengthValue;
}

bool DecodeTag(ByteReader& reader, Tag& tag) {
  ByteReader probe = reader;
  Tag decoded;
  if (!ReadTagHeader(probe, decoded)) return false;
  tag = decoded;
  reader = probe;
  return true;
}

bool PeekTag(const ByteReader& reader, Tag& tag) {
  ByteReader probe = reader;
  return DecodeTag(probe, tag);
}

void EncodeTag(ByteWriter& writer, uint8_t number, bool context, uint32_t lengthValue) {
  uint8_t first = context ? kClassContext : 0;
  const bool extendedNumber = number >= kExtendedTagNumber;
  first |= static_cast<uint8_t>((extendedNumber ? kExtendedTagNumber : number) << 4);
  if (lengthValue < kLvtExtended) {
    writer.PutU8(static_cast<uint8_t>(first | lengthValue));
    if (extendedNumber) writer.PutU8(number);
    return;
  }
  writer.PutU8(static_cast<uint8_t>(first | kLvtExtended));
  if (extendedNumber) writer.PutU8(number);
  if (lengthValue < kLength16) {
    writer.PutU8(static_cast<uint8_t>(lengthValue));
  } else if (lengthValue <= 0xFFFF) {
    writer.PutU8(kLength16);
    writer.PutU16(static_cast<uint16_t>(lengthValue));
  } else {
    writer.PutU8(kLength32);
    writer.PutU32(lengthValue);
  }
}

void EncodeOpeningTag(ByteWriter& writer, uint8_t number) {
  if (number >= kExtendedTagNumber) {
    writer.PutU8(static_cast<uint8_t>(0xF0 | kClassContext | kLvtOpening));
    writer.PutU8(number);
  } else {
    writer.PutU8(static_cast<uint8_t>((number << 4) | kClassContext | kLvtOpening));
  }
}

void EncodeClosingTag(ByteWriter& writer, uint8_t number) {
  if (number >= kExtendedTagNumber) {
    writer.PutU8(static_cast<uint8_t>(0xF0 | kClassContext | kLvtClosing));
    writer.PutU8(number);
  } else {
    writer.PutU8(static_cast<uint8_t>((number << 4) | kClassContext | kLvtClosing));
  }
}

bool DecodeUnsignedContent(ByteReader& reader, uint32_t length, uint64_t& value) {
  if (length < 1 || length > 8 || reader.Remaining() < length) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = 0;
    reader.ReadU8(b);
    v = (v << 8) | b;
  }
  value = v;
  return true;
}

bool DecodeSignedContent(ByteReader& reader, uint32_t length, int64_t& value) {
  uint64_t raw = 0;
  if (!DecodeUnsignedContent(reader, length, raw)) return false;
  if (length < 8 && (raw & (uint64_t{1} << (8 * length - 1)))) raw |= ~uint64_t{0} << (8 * length);
  value = static_cast<int64_t>(raw);
  return true;
}

bool DecodeObjectIdContent(ByteReader& reader, uint32_t length, ObjectId& value) {
  uint32_t raw = 0;
  if (length != 4 || !reader.ReadU32(raw)) return false;
  value.type = static_cast<uint16_t>(raw >> 22);
  value.instance = raw & kMaxInstance;
  return true;
}

void EncodeApplicationUnsigned(ByteWriter& writer, uint64_t value) {
  const uint32_t length = UnsignedLength(value);
  EncodeTag(writer, kTagUnsigned, false, length);
  PutUnsignedContent(writer, value, length);
}

void EncodeApplicationEnumerated(ByteWriter& writer, uint64_t value) {
  const uint32_t length = UnsignedLength(value);
  EncodeTag(writer, kTagEnumerated, false, length);
  PutUnsignedContent(writer, value, length);
}

void EncodeApplicationObjectId(ByteWriter& writer, ObjectId value) {
  EncodeTag(writer, kTagObjectId, false, 4);
  writer.PutU32(PackObjectId(value));
}

void EncodeContextUnsigned(ByteWriter& writer, uint8_t tagNumber, uint64_t value) {
  const uint32_t length = UnsignedLength(value);
  EncodeTag(writer, tagNumber, true, length);
  PutUnsignedContent(writer, value, length);
}

void EncodeContextEnumerated(ByteWriter& writer, uint8_t tagNumber, uint64_t value) {
  EncodeContextUnsigned(writer, tagNumber, value);
}

void EncodeContextObjectId(ByteWriter& writer, uint8_t tagNumber, ObjectId value) {
  EncodeTag(writer, tagNumber, true, 4);
  writer.PutU32(PackObjectId(value));
}

namespace {

template <typename Decode>
bool DecodeTagged(ByteReader& reader, bool context, uint8_t tagNumber, Decode decode) {
  ByteReader probe = reader;
  Tag tag;
  if (!DecodeTag(probe, tag) || tag.opening || tag.closing || tag.context != context ||
      tag.number != tagNumber)
    return false;
  if (!decode(probe, tag.lengthValue)) return false;
  reader = probe;
  return true;
}

}  // namespace

bool DecodeContextUnsigned(ByteReader& reader, uint8_t tagNumber, uint64_t& value) {
  return DecodeTagged(reader, true, tagNumber,
                      [&](ByteReader& r, uint32_t length) { return DecodeUnsignedContent(r, length, value); });
}

bool DecodeContextObjectId(ByteReader& reader, uint8_t tagNumber, ObjectId& value) {
  return DecodeTagged(reader, true, tagNumber,
                      [&](ByteReader& r, uint32_t length) { return DecodeObjectIdContent(r, length, value); });
}

bool DecodeApplicationUnsigned(ByteReader& reader, uint64_t& value) {
  return DecodeTagged(reader, false, kTagUnsigned,
                      [&](ByteReader& r, uint32_t length) { return DecodeUnsignedContent(r, length, value); });
}

bool DecodeApplicationEnumerated(ByteReader& reader, uint64_t& value) {
  return DecodeTagged(reader, false, kTagEnumerated,
                      [&](ByteReader& r, uint32_t length) { return DecodeUnsignedContent(r, length, value); });
}

bool DecodeApplicationObjectId(ByteReader& reader, ObjectId& value) {
  return DecodeTagged(reader, false, kTagObjectId,
                      [&](ByteReader& r, uint32_t length) { return DecodeObjectIdContent(r, length, value); });
}

bool DecodeApplicationValue(ByteReader& reader, ApplicationValue& value) {
  ByteReader probe = reader;
  Tag tag;
  if (!DecodeTag(probe, tag) || tag.context || tag.number > kTagObjectId) return false;
  ApplicationValue v;
  v.tag = tag.number;
  const uint32_t length = tag.lengthValue;
  std::span<const uint8_t> content;
  switch (tag.number) {
    case kTagNull:
      if (length != 0) return false;
      break;
    case kTagBoolean:
      if (length > 1) return false;
      v.boolean = length == 1;
      break;
    case kTagUnsigned:
    case kTagEnumerated:
      if (!DecodeUnsignedContent(probe, length, v.unsignedValue)) return false;
      break;
    case kTagSigned:
      if (!DecodeSignedContent(probe, length, v.signedValue)) return false;
      break;
    case kTagReal: {
      uint32_t raw = 0;
      if (length != 4 || !probe.ReadU32(raw)) return false;
      v.real = std::bit_cast<float>(raw);
      break;
    }
    case kTagDouble: {
      uint32_t high = 0, low = 0;
      if (length != 8 || !probe.ReadU32(high) || !probe.ReadU32(low)) return false;
      v.dbl = std::bit_cast<double>((uint64_t{high} << 32) | low);
      break;
    }
    case kTagCharacterString:
      if (length < 1 || !probe.ReadU8(v.charset) || !probe.ReadBytes(length - 1, content)) return false;
      v.bytes.assign(content.begin(), content.end());
      break;
    case kTagBitString:
      if (length < 1) return false;
      [[fallthrough]];
    case kTagOctetString:
      if (!probe.ReadBytes(length, content)) return false;
      v.bytes.assign(content.begin(), content.end());
      break;
    case kTagDate:
    case kTagTime:
      if (length != 4 || !probe.ReadBytes(length, content)) return false;
      v.bytes.assign(content.begin(), content.end());
      break;
    case kTagObjectId:
      if (!DecodeObjectIdContent(probe, length, v.objectId)) return false;
      break;
  }
  value = std::move(v);
  reader = probe;
  return true;
}

int DecodeApplicationValue(std::span<const uint8_t> bytes, ApplicationValue& value) {
  ByteReader reader(bytes);
  if (!DecodeApplicationValue(reader, value)) return -1;
  return static_cast<int>(reader.Position());
}

void EncodeApplicationValue(ByteWriter& writer, const ApplicationValue& value) {
  switch (value.tag) {
    case kTagNull:
      EncodeTag(writer, kTagNull, false, 0);
      break;
    case kTagBoolean:
      EncodeTag(writer, kTagBoolean, false, value.boolean ? 1 : 0);
      break;
    case kTagUnsigned:
      EncodeApplicationUnsigned(writer, value.unsignedValue);
      break;
    case kTagEnumerated:
      EncodeApplicationEnumerated(writer, value.unsignedValue);
      break;
    case kTagSigned: {
      const uint32_t length = SignedLength(value.signedValue);
      EncodeTag(writer, kTagSigned, false, length);
      PutUnsignedContent(writer, static_cast<uint64_t>(value.signedValue), length);
      break;
    }
    case kTagReal:
      EncodeTag(writer, kTagReal, false, 4);
      writer.PutU32(std::bit_cast<uint32_t>(value.real));
      break;
    case kTagDouble: {
      const uint64_t raw = std::bit_cast<uint64_t>(value.dbl);
      EncodeTag(writer, kTagDouble, false, 8);
      writer.PutU32(static_cast<uint32_t>(raw >> 32));
      writer.PutU32(static_cast<uint32_t>(raw));
      break;
    }
    case kTagCharacterString:
      EncodeTag(writer, kTagCharacterString, false, static_cast<uint32_t>(value.bytes.size() + 1));
      writer.PutU8(value.charset);
      writer.PutBytes(value.bytes);
      break;
    case kTagObjectId:
      EncodeApplicationObjectId(writer, value.objectId);
      break;
    default:
      // Octet string, bit string, date, time and tags we do not know: the raw content as kept.
      EncodeTag(writer, value.tag, false, static_cast<uint32_t>(value.bytes.size()));
      writer.PutBytes(value.bytes);
      break;
  }
}

bool SkipToClosingTag(ByteReader& reader, uint8_t tagNumber) {
  ByteReader probe = reader;
  uint8_t stack[kMaxNesting];
  int depth = 0;
  stack[depth++] = tagNumber;
  while (depth > 0) {
    Tag tag;
    if (!DecodeTag(probe, tag)) return false;
    if (tag.opening) {
      if (depth == kMaxNesting) return false;
      stack[depth++] = tag.number;
    } else if (tag.closing) {
      if (stack[depth - 1] != tag.number) return false;
      --depth;
    } else if (!probe.Skip(tag.ContentLength())) {
      return false;
    }
  }
  reader = probe;
  return true;
}

Address BipAddress(uint32_t ipNetworkOrder, uint16_t portNetworkOrder) {
  Address a;
  a.macLen = 6;
  std::memcpy(a.mac.data(), &ipNetworkOrder, 4);
  std::memcpy(a.mac.data() + 4, &portNetworkOrder, 2);
  return a;
}

bool BipEndpoint(const Address& address, uint32_t& ipNetworkOrder, uint16_t& portNetworkOrder) {
  if (address.macLen != 6) return false;
  std::memcpy(&ipNetworkOrder, address.mac.data(), 4);
  std::memcpy(&portNetworkOrder, address.mac.data() + 4, 2);
  return true;
}

bool Address::operator==(const Address& other) const {
  if (macLen != other.macLen || net != other.net || len != other.len) return false;
  for (std::size_t i = 0; i < macLen && i < kMaxAddressLength; ++i)
    if (mac[i] != other.mac[i]) return false;
  for (std::size_t i = 0; i < len && i < kMaxAddressLength; ++i)
    if (adr[i] != other.adr[i]) return false;
  return true;
}

ApplicationValue ApplicationValue::BitString(const std::vector<bool>& bits) {
  ApplicationValue a;
  a.tag = kTagBitString;
  const std::size_t bytes = (bits.size() + 7) / 8;
  a.bytes.assign(bytes + 1, 0);
  a.bytes[0] = static_cast<uint8_t>(bytes * 8 - bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) a.bytes[1 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

}  // namespace platform::bacnet
