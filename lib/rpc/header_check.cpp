/*
 * Checks a request's header fields one at a time as they are added. Add sorts names by their
 * leading colon: pseudo-headers are looked up in a fixed list and tracked by bit, other names are
 * checked by character, and both then have their value checked. The first failure clears ok_ for
 * good.
 */
#include "rpc/header_check.h"

#include <array>

namespace rpc {
namespace {

constexpr std::array<std::string_view, 4> kPseudoHeaders = {":method", ":scheme", ":authority", ":path"};

// A token character of RFC 9110, lower case only, as HTTP/2 requires of field names.
bool IsNameCharacter(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!IsNameCharacter(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// No control characters but horizontal tab.
bool IsValidValue(std::string_view value) {
  for (const char c : value) {
    // Unsigned, so bytes from 0x80 up are accepted instead of comparing as negative.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool RequestHeaderCheck::Add(std::string_view name, std::string_view value) {
  if (!ok_) return false;
  if (name.starts_with(':')) {
    // Stays 0 for an unknown name; ":path", at place 3, gets bit 8, and a second ":path" finds
    // that bit set.
    unsigned bit = 0;
    for (size_t i = 0; i < kPseudoHeaders.size(); ++i) {
      if (name == kPseudoHeaders[i]) bit = 1u << i;
    }
    if (bit == 0 || regular_seen_ || (pseudo_seen_ & bit) != 0) return ok_ = false;
    pseudo_seen_ |= bit;
  } else {
    regular_seen_ = true;
    if (!IsValidName(name)) return ok_ = false;
  }
  if (!IsValidValue(value)) return ok_ = false;
  return true;
}

}  // namespace rpc
