// Where a response body goes when it is not pulled by the caller: each piece as it arrives.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace http {

// Takes one piece of the (decoded) body; a failure stops the transfer and is reported as it is.
using BodySink = std::function<std::expected<void, base::Error>(std::string_view piece)>;

}  // namespace http
