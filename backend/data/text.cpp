/*
 * Converts text between GB18030 and UTF-8, brings names to one normal form through ICU, and trims,
 * splits and searches UTF-8 text. Pure ASCII input skips ICU in both converters and in nfkc_text,
 * as it would come out unchanged. The trimming and splitting functions copy nothing: they return
 * views into the caller's buffer, which must outlive the result. The only state kept between calls
 * is one decoding converter per thread, reset before each use.
 */
#include "data/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace qx::data {

// Compares bytes, which is enough in UTF-8: a whole character's bytes cannot match starting in the
// middle of another character.
bool has_banned(std::string_view text) {
  static constexpr std::string_view kBanned[] = {"买入", "卖出", "加仓", "减仓", "清仓", "抄底", "逃顶", "买点", "卖点"};
  for (std::string_view w : kBanned)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// GB18030 rather than ICU's "GBK": the GBK table maps invalid bytes to
// private-use characters, while GB18030 (a superset of GBK) gives U+FFFD.
UConverter* gb_converter() {
  // Opened on a thread's first call. If opening throws, the variable stays uninitialised and the
  // next call on that thread tries again.
  thread_local ConverterPtr conv = [] {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open("GB18030", &err));
    if (U_FAILURE(err) || !c) throw std::runtime_error("ICU has no GB18030 converter");
    return c;
  }();
  // A converter carries state from one conversion to the next, so each caller must receive it in
  // its initial state.
  ucnv_reset(conv.get());
  return conv.get();
}

bool is_ascii(std::string_view s) {
  // The bytes are read as unsigned char because plain char may be signed, and then no byte would
  // compare as 0x80 or more.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

const icu::Normalizer2& nfkc() {
  UErrorCode err = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is returned by reference and must not be deleted.
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err) || !n) throw std::runtime_error("ICU NFKC data missing");
  return *n;
}

icu::UnicodeString normalized(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  auto src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = nfkc().normalize(src, err);
  // A failed normalisation falls back to the text as decoded; missing ICU data throws in nfkc()
  // instead.
  if (U_FAILURE(err)) return src;
  return out;
}

bool is_ws(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// Decodes one UTF-8 code point at s[i]; returns its length, 0 when invalid.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The high bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means 4.
  // Anything else, such as a stray continuation byte, gives 0.
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the first byte. For U+3000 (E3 80 80) n is 3, the mask is 0x0F and
  // cp starts as 3; two shifts by six then give 0x3000.
  cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return n;
}

// Used by trim_text only. Unlike is_ws it also counts the control characters 0x1C to 0x1F as
// blank.
bool is_unicode_blank(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F ||
         cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch below.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Four bits, then six, then six: U+4E70 becomes E4 B9 B0.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_gbk(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  UConverter* conv = gb_converter();
  UErrorCode err = U_ZERO_ERROR;
  // Each input byte gives at most 3 bytes of UTF-8 (one bad byte -> U+FFFD).
  std::string out(bytes.size() * 3 + 4, '\0');
  // The count returned is the length in bytes without the terminating NUL, so the resize below
  // cuts the buffer to the text.
  int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, conv, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("GBK decode failed: ") + u_errorName(err));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encode_gbk(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  UErrorCode err = U_ZERO_ERROR;
  // Opens a converter of its own for each call; the smart pointer closes it on the throwing paths
  // too.
  ConverterPtr conv(ucnv_open("GB18030", &err));
  if (U_FAILURE(err)) throw std::runtime_error("ICU has no GB18030 converter");
  // A character takes at least one byte in UTF-8 and at most four in GB18030, so four times the
  // input is enough.
  std::string out(utf8.size() * 4 + 4, '\0');
  int32_t n = ucnv_fromAlgorithmic(conv.get(), UCNV_UTF8, out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("GBK encode failed: ") + u_errorName(err));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string nfkc_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  normalized(text).toUTF8String(out);
  return out;
}

std::string norm_name(std::optional<std::string_view> name) {
  if (!name) return {};
  // Normalising comes first, so that compatibility forms of blanks are already folded when the
  // loop tests for whitespace.
  icu::UnicodeString s = normalized(*name);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    if (!is_ws(c)) kept.append(c);
    // Moves by one or two UTF-16 units, so a character outside the basic plane is taken whole and
    // never split.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string norm_en_name(std::optional<std::string_view> name) {
  if (!name) return {};
  icu::UnicodeString s = normalized(*name);
  icu::UnicodeString kept;
  bool pending_blank = false;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (is_ws(c)) {
      // Only notes the blank, and only once something has been kept, so leading whitespace leaves
      // no trace. Trailing whitespace sets the flag too, but no later character comes to write it
      // out.
      pending_blank = kept.length() > 0;
      continue;
    }
    if (pending_blank) kept.append(static_cast<UChar>(' '));
    pending_blank = false;
    kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string_view trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_at(text, begin, cp);
    // Bytes that do not decode are not blank: trimming stops there and keeps them.
    if (n == 0 || !is_unicode_blank(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t n = utf8_at(text, start, cp);
    // The decoded character must end exactly at end. With E3 80 80 80 the step back reaches E3,
    // which decodes to three bytes of the four, so nothing is cut.
    if (n == 0 || start + n != end || !is_unicode_blank(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::pair<std::string_view, std::string_view>> parse_assignment(std::string_view line) {
  auto t = trim_text(line);
  if (t.substr(0, 4) != "var ") return std::nullopt;
  t.remove_prefix(4);
  // The first '=' divides the line; later ones stay in the value.
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = trim_text(t.substr(0, eq));
  auto value = trim_text(t.substr(eq + 1));
  // The ';' stands outside the quotes, so it must go first, and blanks before it are trimmed next,
  // or the closing quote would not be the last character. The line var a="x" ; gives a and x.
  if (!value.empty() && value.back() == ';') value.remove_suffix(1);
  value = trim_text(value);
  // The size check keeps a lone quote from counting as both the opening and the closing one. No
  // trim follows, so blanks inside the quotes survive.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // An empty name is refused, while an empty value is a valid result: var a=""; gives a and the
  // empty text.
  if (name.empty()) return std::nullopt;
  return std::make_pair(name, value);
}

std::vector<std::string_view> split_fields(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is always added, even when empty, so there is one field
      // more than separators: "a,b," gives a, b and an empty field.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace qx::data
