/*
 * Writes the Range value for a list of spans and reads back the two header values that describe
 * the answer. Parsing is strict: Content-Range numbers go through one helper that accepts digits
 * alone, and whatever does not fit is refused with the original value quoted.
 */
#include "http/byte_ranges.h"

#include <charconv>

#include "base/text.h"

namespace http {
namespace {

// A decimal number that is all of `text`: no sign, no blank, no overflow.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so "0 " would pass as 0
  // if the end position were not compared as well.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string RangeRequestValue(std::span<const ByteSpan> spans) {
  std::string value = "bytes=";
  for (const ByteSpan& span : spans) {
    // "bytes=" is 6 characters long, so a longer value means a span has already been written.
    if (value.size() > 6) value += ',';
    // The last position is inclusive: offset 8192 with length 1 gives "8192-8192". A length of 0
    // at offset 0 would wrap around, hence the minimum of 1.
    value += std::to_string(span.offset) + '-' + std::to_string(span.offset + span.length - 1);
  }
  return value;
}

std::expected<ContentRange, base::Error> ParseContentRange(std::string_view value) {
  const auto invalid = [&] { return base::Fail("invalid Content-Range " + base::QuoteText(value)); };
  std::string_view rest = base::Trim(value);
  if (!rest.starts_with("bytes ")) return invalid();
  rest.remove_prefix(6);
  const size_t dash = rest.find('-');
  const size_t slash = rest.find('/');
  // Requiring the slash after the dash also keeps the length slash - dash - 1 below from wrapping.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return invalid();
  const auto first = Number(rest.substr(0, dash));
  const auto last = Number(rest.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return invalid();
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = rest.substr(slash + 1);
  if (complete != "*") {
    range.complete = Number(complete);
    // Positions count from 0, so a file of 10 bytes ends at 9 and "0-10/10" is refused.
    if (!range.complete || *range.complete <= *last) return invalid();
  }
  return range;
}

std::expected<std::string, base::Error> ByterangesBoundary(std::string_view content_type) {
  const auto refuse = [&] { return base::Fail("not multipart/byteranges: " + base::QuoteText(content_type)); };
  const size_t semicolon = content_type.find(';');
  if (base::ToLower(base::Trim(content_type.substr(0, semicolon))) != "multipart/byteranges") return refuse();
  std::string_view parameters = semicolon == std::string_view::npos ? "" : content_type.substr(semicolon + 1);
  while (!parameters.empty()) {
    const size_t end = parameters.find(';');
    const std::string_view parameter = base::Trim(parameters.substr(0, end));
    parameters = end == std::string_view::npos ? "" : parameters.substr(end + 1);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || base::ToLower(base::Trim(parameter.substr(0, equals))) != "boundary") continue;
    std::string_view boundary = base::Trim(parameter.substr(equals + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // The first boundary parameter decides; if it is unusable, later ones are not tried.
    if (boundary.empty() || boundary.size() > 70) return refuse();
    return std::string(boundary);
  }
  return refuse();
}

}  // namespace http
