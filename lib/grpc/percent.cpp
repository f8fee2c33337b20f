/*
 * Builds the escaped text in one pass over the message's bytes.
 */
#include "grpc/percent.h"

namespace rpc {

std::string PercentEncode(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (const char ch : message) {
    // Where char is signed, 0xC3 would be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte <= 0x7E && byte != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace rpc
