// gRPC status codes and the status a call ends with; the bridge between statuses and Error.
#pragma once

#include <string>

#include "base/error.h"

namespace rpc {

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

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
};

// An error that carries `code`; it keeps that code when it reaches the caller.
inline base::Error StatusError(StatusCode code, std::string message) {
  return base::Error{std::move(message), static_cast<int>(code)};
}

// The status a caller sees for `error`: its own code if it carries one, Unknown otherwise.
inline Status StatusFromError(const base::Error& error) {
  if (error.status_code) return Status{static_cast<StatusCode>(*error.status_code), error.text};
  return Status{StatusCode::kUnknown, error.text};
}

}  // namespace rpc
