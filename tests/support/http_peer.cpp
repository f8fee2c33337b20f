#include "support/http_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/unique_fd.h"

namespace {

constexpr int kStartTimeoutMs = 20000;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "http peer: %s\n", what);
  std::abort();
}

}  // namespace

HttpPeer::HttpPeer(const std::string& tls_dir) : tls_(!tls_dir.empty()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  std::vector<std::string> args = {"/usr/bin/python3", HTTP_PEER_SCRIPT};
  if (tls_) args.insert(args.end(), {"--tls", tls_dir});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    ::dup2(write_end.get(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  write_end.reset();

  // The peer prints its port as one line once it listens.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd waiting{read_end.get(), POLLIN, 0};
    if (::poll(&waiting, 1, kStartTimeoutMs) <= 0) Die("no port line in time");
    char buffer[64];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) Die("exited before listening");
    line.append(buffer, static_cast<size_t>(n));
  }
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) Die("bad port line");
}

HttpPeer::~HttpPeer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string HttpPeer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}
