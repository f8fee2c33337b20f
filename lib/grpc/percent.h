// The "grpc-message" form of a status message: percent-encoding of the bytes HTTP/2 cannot carry.
#pragma once

#include <string>
#include <string_view>

namespace rpc {

// `message` with every byte outside 0x20-0x7E, and every "%", written as "%" and two upper-case
// hex digits; all other bytes stay as they are.
std::string PercentEncode(std::string_view message);

}  // namespace rpc
