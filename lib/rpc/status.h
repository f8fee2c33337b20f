// The status a call ends with on the wire, and the one place an error becomes a status.
#pragma once

#include <string>

#include "base/error.h"

namespace rpc {

using base::StatusCode;

// The (code, message) pair a call ends with on the wire.
struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
};

// The status a caller sees for `error`: its own code if it carries one, Unknown otherwise.
inline Status StatusFromError(const base::Error& error) {
  return Status{error.code.value_or(StatusCode::kUnknown), error.text};
}

}  // namespace rpc
