#pragma once
// A byte archive in the form of MFC's CArchive, for the archived forms of the OPC client objects:
// little-endian numbers, texts in MFC's string form (a length prefix, a Unicode marker, UTF-16
// characters). Loading checks every length against the bytes left; a failure sets the archive's
// error and later reads give zeros, so a caller checks Error() once at the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CObjectArchive {
 public:
  enum class Error { kNone, kEndOfFile, kBadSchema, kBadFormat };

  // An archive that stores into an empty buffer.
  CObjectArchive();
  // An archive that loads from bytes.
  explicit CObjectArchive(std::string bytes);

  bool IsStoring() const { return m_storing; }
  bool IsLoading() const { return !m_storing; }
  const std::string& Bytes() const { return m_bytes; }
  Error GetError() const { return m_error; }
  void SetError(Error error) {
    if (m_error == Error::kNone) m_error = error;
  }

  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteFloat(float value);
  void WriteString(std::wstring_view text);
  uint16_t ReadU16();
  uint32_t ReadU32();
  float ReadFloat();
  std::wstring ReadString();

 private:
  bool Take(void* out, std::size_t bytes);

  bool m_storing;
  std::string m_bytes;
  std::size_t m_position = 0;
  Error m_error = Error::kNone;
};
