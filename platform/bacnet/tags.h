#pragma once
// BACnet tags: application tags 0–12, context tags, opening and closing tags, and the primitive
// contents they carry. Decoders check every declared length against the bytes present.
#include <cstdint>

#include "platform/bacnet/byte_cursor.h"
#include "platform/bacnet/types.h"

namespace platform::bacnet {

struct Tag {
  uint8_t number = 0;
  bool context = false;
  bool opening = false;
  bool closing = false;
  uint32_t lengthValue = 0;  // content length; for an application boolean the value itself

  bool IsContext(uint8_t n) const { return context && !opening && !closing && number == n; }
  bool IsOpening(uint8_t n) const { return opening && number == n; }
  bool IsClosing(uint8_t n) const { return closing && number == n; }
  bool IsApplication(uint8_t n) const { return !context && number == n; }
  // Content bytes that follow the tag (0 for an application boolean and for opening/closing tags).
  uint32_t ContentLength() const;
};

// Reads one tag. False, with the reader unchanged, on truncation, on an opening or closing
// application tag, or when the content declared is longer than the bytes left.
bool DecodeTag(ByteReader& reader, Tag& tag);
// Looks at the next tag without consuming it.
bool PeekTag(const ByteReader& reader, Tag& tag);

void EncodeTag(ByteWriter& writer, uint8_t number, bool context, uint32_t lengthValue);
void EncodeOpeningTag(ByteWriter& writer, uint8_t number);
void EncodeClosingTag(ByteWriter& writer, uint8_t number);

// Contents (without tag) of the given length.
bool DecodeUnsignedContent(ByteReader& reader, uint32_t length, uint64_t& value);
bool DecodeSignedContent(ByteReader& reader, uint32_t length, int64_t& value);
bool DecodeObjectIdContent(ByteReader& reader, uint32_t length, ObjectId& value);

void EncodeApplicationUnsigned(ByteWriter& writer, uint64_t value);
void EncodeApplicationEnumerated(ByteWriter& writer, uint64_t value);
void EncodeApplicationObjectId(ByteWriter& writer, ObjectId value);
void EncodeContextUnsigned(ByteWriter& writer, uint8_t tagNumber, uint64_t value);
void EncodeContextEnumerated(ByteWriter& writer, uint8_t tagNumber, uint64_t value);
void EncodeContextObjectId(ByteWriter& writer, uint8_t tagNumber, ObjectId value);

// Reads one context-tagged unsigned/enumerated or object identifier with the given tag number.
bool DecodeContextUnsigned(ByteReader& reader, uint8_t tagNumber, uint64_t& value);
bool DecodeContextObjectId(ByteReader& reader, uint8_t tagNumber, ObjectId& value);
// Reads one application-tagged unsigned, enumerated or object identifier.
bool DecodeApplicationUnsigned(ByteReader& reader, uint64_t& value);
bool DecodeApplicationEnumerated(ByteReader& reader, uint64_t& value);
bool DecodeApplicationObjectId(ByteReader& reader, ObjectId& value);

// One application-tagged value, tags 0–12. False (reader unchanged) for a context tag, a tag above
// 12, a content length that does not fit its type, or truncation.
bool DecodeApplicationValue(ByteReader& reader, ApplicationValue& value);
// The whole buffer as one application value (the kit's "decode application value"): the number of
// bytes used, or -1.
int DecodeApplicationValue(std::span<const uint8_t> bytes, ApplicationValue& value);
void EncodeApplicationValue(ByteWriter& writer, const ApplicationValue& value);

// Skips everything up to and including the closing tag that matches an opening tag just read.
// False when the data ends first or a tag is malformed.
bool SkipToClosingTag(ByteReader& reader, uint8_t tagNumber);

}  // namespace platform::bacnet
