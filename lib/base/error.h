// The one error value of tessald: a final text, and optionally the status code a caller receives.
// Every failure is built here, one way: base::Fail(...) where a function returns it,
// base::Error(...) where a value is needed.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace base {

// The gRPC status codes, as numbered on the wire.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Error {
  // A failure without a code of its own: a caller receives it as Unknown.
  explicit Error(std::string text) : text(std::move(text)) {}
  // A failure that keeps `code` when it reaches the caller.
  Error(StatusCode code, std::string text) : text(std::move(text)), code(code) {}

  std::string text;
  std::optional<StatusCode> code;
};

// A failure, for returning from a function that yields std::expected.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(StatusCode code, std::string text) {
  return std::unexpected(Error(code, std::move(text)));
}

}  // namespace base
