// The pipes process::Run talks to its child through.
#pragma once

#include <expected>

#include "base/error.h"
#include "base/unique_fd.h"

namespace process {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// A close-on-exec pipe whose ends sit above the standard streams, so redirecting a child's 0, 1
// and 2 can never overwrite them, and no child inherits them by accident.
std::expected<Pipe, base::Error> MakePipe();

}  // namespace process
