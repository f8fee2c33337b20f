// The one error value of tessald: a final text, and optionally the RPC status code it carries.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace base {

struct Error {
  std::string text;
  // Set only by errors made from an RPC status; every other error reaches callers as Unknown.
  std::optional<int> status_code;
};

// Shorthand for returning a failure from a function that yields std::expected.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text), std::nullopt}); }

}  // namespace base
