// Formats arbitrary messages as log lines. The plain form must stay one line with no raw control
// byte or invisible character, and its message must read back to exactly the input, bare or
// quoted; the terminal form, which shows the message as it is, must still end in " \n". The
// printable form tessalctl shows must hold no raw control byte, invisible character or invalid
// UTF-8 either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "log/format.h"

namespace {

void Require(bool condition, const char* what, std::string_view text) {
  if (condition) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  }
}

// Reads back a QuoteText form; nullopt when it is not one.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  static constexpr std::string_view kNamed = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '"') return std::nullopt;
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    const size_t width = quoted[i] == 'x' ? 2 : quoted[i] == 'u' ? 4 : 0;
    if (width == 0) {
      const size_t named = kNamed.find(quoted[i]);
      if (named == std::string_view::npos || named % 2 != 0) return std::nullopt;
      out += kNamed[named + 1];
      continue;
    }
    if (i + width >= quoted.size()) return std::nullopt;
    const std::string digits(quoted.substr(i + 1, width));
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    const auto value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    if (width == 2) {
      out += static_cast<char>(value);
    } else {
      AppendUtf8(out, value);
    }
    i += width;
  }
  return out;
}

// No raw control byte, C1 control, no-break space or line separator in `text`.
void RequireNothingRaw(std::string_view text, std::string_view shown) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    Require(c >= 0x20 && c != 0x7F, "raw control byte", shown);
    // U+0080..U+00A0 (C1 controls, no-break space) and U+2028/U+2029 (line breaks) are escaped.
    Require(!(c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0xA0),
            "raw C1 control", shown);
  }
  Require(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
          "raw line separator", shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto level = static_cast<logging::Level>(data[0] % 7);
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string line = logging::FormatPlain(level, message, 1'765'000'000);
  Require(line.find('\n') == line.size() - 1, "plain form is not one line", line);
  RequireNothingRaw(std::string_view(line).substr(0, line.size() - 1), line);

  const std::string printable = base::PrintableText(message);
  RequireNothingRaw(printable, printable);
  Require(base::IsValidUtf8(printable), "printable form is not UTF-8", printable);
  const bool plain_ascii = std::all_of(message.begin(), message.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  Require(!plain_ascii || printable == message, "printable ASCII was changed", printable);
  const size_t msg = line.find(" msg=");
  Require((msg == std::string::npos) == message.empty(), "msg pair present iff message non-empty", line);
  if (msg != std::string::npos) {
    const std::string_view shown = std::string_view(line).substr(msg + 5, line.size() - msg - 6);
    if (shown != message) {
      const auto read_back = Unquote(shown);
      Require(read_back.has_value() && *read_back == message, "quoted message does not read back", line);
    }
  }
  const auto quoted = Unquote(base::QuoteText(message));
  Require(quoted.has_value() && *quoted == message, "QuoteText does not read back", base::QuoteText(message));

  const std::string terminal = logging::FormatTerminal(level, message, size);
  Require(terminal.ends_with(" \n"), "terminal form does not end the line", terminal);
  return 0;
}
