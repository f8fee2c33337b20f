// Prepares the Unix socket the daemon serves on: directory, stale file, umask, owner.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "net/listener.h"

namespace agent {

// Binds and listens at dir/name with mode 0640, owner root and the process's real group.
// The caller owns the listener; closing it removes the socket file.
std::expected<net::Listener, base::Error> NewListener(const std::string& dir, const std::string& name);

// The listen backlog the kernel allows, read from `somaxconn_path`: 128 when unreadable or 0,
// at most 65535.
int ListenBacklog(const std::string& somaxconn_path = "/proc/sys/net/core/somaxconn");

}  // namespace agent
