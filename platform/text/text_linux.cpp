// Code page 936 through iconv, and locale-independent case mapping through the C.UTF-8 locale.
#include <errno.h>
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <bit>

#include "platform/text/text.h"

namespace platform::text {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;
constexpr char kDefaultChar = '?';
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
const size_t kIconvFailed = static_cast<size_t>(-1);

// glibc knows code page 936 under several names; GBK is the same table without the euro at 0x80.
constexpr const char* kCp936Names[] = {"CP936", "WINDOWS-936", "GBK"};
// The wide side is the 32-bit wchar_t itself; UTF-32 of the host's byte order where WCHAR_T is unknown.
constexpr const char* kWideNames[] = {
    "WCHAR_T", std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE"};

iconv_t OpenConverter(bool toWide) {
  for (const char* wide : kWideNames) {
    for (const char* cp936 : kCp936Names) {
      iconv_t cd = toWide ? iconv_open(wide, cp936) : iconv_open(cp936, wide);
      if (cd != kNoConverter) return cd;
    }
  }
  return kNoConverter;
}

// An iconv descriptor keeps conversion state and may not be shared between threads, so each thread
// opens its own on first use and closes it when the thread ends.
class CCp936Converters {
 public:
  CCp936Converters() = default;
  CCp936Converters(const CCp936Converters&) = delete;
  CCp936Converters& operator=(const CCp936Converters&) = delete;
  ~CCp936Converters() {
    if (m_toWide != kNoConverter) iconv_close(m_toWide);
    if (m_fromWide != kNoConverter) iconv_close(m_fromWide);
  }

  iconv_t ToWide() { return Get(m_toWide, m_toWideTried, true); }
  iconv_t FromWide() { return Get(m_fromWide, m_fromWideTried, false); }

 private:
  static iconv_t Get(iconv_t& cd, bool& tried, bool toWide) {
    if (!tried) {
      cd = OpenConverter(toWide);
      tried = true;
    }
    if (cd != kNoConverter) iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return cd;
  }

  iconv_t m_toWide = kNoConverter;
  iconv_t m_fromWide = kNoConverter;
  bool m_toWideTried = false;
  bool m_fromWideTried = false;
};

CCp936Converters& Converters() {
  thread_local CCp936Converters converters;
  return converters;
}

template <typename Char>
bool IsAscii(std::basic_string_view<Char> text) {
  for (Char c : text) {
    if (static_cast<uint32_t>(c) >= 0x80) return false;
  }
  return true;
}

// Runs iconv over the whole input. A unit that does not convert is skipped and replaced by
// `replacement` (one unit of the output type); the output grows when it runs short.
template <typename Out, typename In>
bool Convert(iconv_t cd, std::basic_string_view<In> input, std::basic_string<Out>& out, size_t initialUnits,
             Out replacement) {
  out.resize(initialUnits);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  size_t inLeft = input.size() * sizeof(In);
  size_t used = 0;  // output units written
  while (true) {
    char* outPtr = reinterpret_cast<char*>(out.data() + used);
    size_t outLeft = (out.size() - used) * sizeof(Out);
    const size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft / sizeof(Out);
    if (result != kIconvFailed) {
      // Flush any shift state (none for these code pages, but iconv asks for it).
      if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == kIconvFailed) return false;
      used = out.size() - outLeft / sizeof(Out);
      break;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 4);
      continue;
    }
    if (errno != EILSEQ && errno != EINVAL) return false;
    // EILSEQ: a unit that does not convert; EINVAL: a sequence cut off at the end of the input.
    if (used == out.size()) out.resize(out.size() * 2 + 4);
    out[used++] = replacement;
    in += sizeof(In);
    inLeft -= sizeof(In);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (inLeft == 0) break;
  }
  out.resize(used);
  return true;
}

locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::wstring Cp936ToWide(std::string_view cp936) {
  if (IsAscii(cp936)) return std::wstring(cp936.begin(), cp936.end());
  iconv_t cd = Converters().ToWide();
  if (cd == kNoConverter) return {};
  std::wstring out;
  if (!Convert<wchar_t, char>(cd, cp936, out, cp936.size(), kReplacement)) return {};
  return out;
}

std::string WideToCp936(std::wstring_view wide) {
  if (IsAscii(wide)) {
    std::string out(wide.size(), '\0');
    for (size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<char>(wide[i]);
    return out;
  }
  iconv_t cd = Converters().FromWide();
  if (cd == kNoConverter) return {};
  std::string out;
  // Two bytes per character at most in code page 936.
  if (!Convert<char, wchar_t>(cd, wide, out, wide.size() * 2, kDefaultChar)) return {};
  return out;
}

wchar_t ToLowerChar(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? c + (L'a' - L'A') : c;
  const locale_t locale = UnicodeLocale();
  return locale ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale)) : c;
}

wchar_t ToUpperChar(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? c - (L'a' - L'A') : c;
  const locale_t locale = UnicodeLocale();
  return locale ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), locale)) : c;
}

}  // namespace platform::text
