/*
 * Turns raw bytes into text that can be shown or passed on, and builds the wording of system
 * errors. Utf8SequenceLength is the one judge of what counts as UTF-8: escaping, replacement and
 * validation all ask it, and DecodeUtf8 runs only on sequences it has accepted. QuoteText and
 * PrintableText share AppendEscaped and differ only in its flag. Nothing here keeps state between
 * calls.
 */
#include "base/text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace base {

namespace {

// The code point of the valid UTF-8 sequence text[i, i+length).
uint32_t DecodeUtf8(std::string_view text, size_t i, size_t length) {
  // Indexed by sequence length; the first two entries only fill the index. The bytes C3 A9 give
  // 0x03 << 6 | 0x29 = 0xE9.
  static constexpr uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t code_point = static_cast<uint8_t>(text[i]) & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  return code_point;
}

// Characters that would be invisible or move text around when shown: C1 controls, spaces other
// than the ASCII blank, line and paragraph separators, and the common format characters.
bool IsInvisible(uint32_t code_point) {
  if (code_point >= 0x80 && code_point <= 0xA0) return true;
  if (code_point >= 0x2000 && code_point <= 0x200F) return true;
  if (code_point >= 0x2028 && code_point <= 0x202F) return true;
  if (code_point >= 0x205F && code_point <= 0x2064) return true;
  switch (code_point) {
    case 0xAD: case 0x1680: case 0x3000: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view Trim(std::string_view text, std::string_view cut) {
  const size_t first = text.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  // The last match exists because the first one does. With blanks cut, "  a b " has first 2 and
  // last 4, so three characters remain; the result is a view into `text`.
  return text.substr(first, text.find_last_not_of(cut) - first + 1);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale, so UTF-8 sequences pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Needs i < text.size(). An ASCII byte also yields 0, so callers deal with bytes below 0x80 before
// asking.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  uint32_t code_point = 0;
  // C0 and C1 could only start overlong forms, and leads above F4 only values past 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to the sequence's last byte.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0 and is overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80
  // gives 0x110000, past the last code point.
  const bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (overlong || surrogate || code_point > 0x10FFFF) return 0;
  return length;
}

namespace {

// Appends `text` with QuoteText's escapes to `out`; `quoted` also escapes the quote and the
// backslash, which only have a meaning inside quotes.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // An invalid byte falls through to the switch and is escaped alone as \xNN; the scan then
      // resumes at the very next byte.
      if (size_t n = Utf8SequenceLength(text, i)) {
        const uint32_t code_point = DecodeUtf8(text, i, n);
        if (IsInvisible(code_point)) {
          char escaped[8];
          // IsInvisible accepts nothing above 0xFFFF, so six characters and the terminator fit; a
          // wider range would need a longer escape.
          std::snprintf(escaped, sizeof escaped, "\\u%04x", code_point);
          out += escaped;
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    ++i;
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, false);
  return out;
}

std::string ValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8SequenceLength(text, i);
    if (length == 0) {
      // One U+FFFD per rejected byte, not per broken sequence: a truncated E2 82 becomes two.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Items go in unquoted, separated by one blank; an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string ErrnoText(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = ::strerror_r(error_number, buffer, sizeof buffer);
  // Lowercased because the text follows a prefix, as in "open /x: no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view operation, std::string_view path, int error_number) {
  std::string out(operation);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(error_number);
  return out;
}

}  // namespace base
