// The peer a user would pick instead of tessald's own RPC layer: agent.OS/Update served by
// libgrpc++'s synchronous server on a Unix socket. It answers only what the benchmark asks of it:
// a URL whose scheme is not http or https fails at once with status 2 and the daemon's message;
// any other URL fails with status 12, since this server never downloads anything.
//
// Usage: grpc_reference_server SOCKET_PATH   (prints "ready" when serving; SIGTERM/SIGINT stop it)

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "api/agent.grpc.pb.h"

namespace {

std::string SchemeOf(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

class OSService final : public agent::OS::Service {
  grpc::Status Update(grpc::ServerContext*, const agent::UpdateRequest* request, agent::UpdateResponse*) override {
    const std::string scheme = SchemeOf(request->image_url());
    if (scheme != "http" && scheme != "https") {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "Get \"" + request->image_url() + "\": unsupported protocol scheme \"" + scheme + "\"");
    }
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "the reference server does not download");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  // Blocked before any gRPC thread starts, so only the waiter below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  OSService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "grpc_reference_server: cannot serve on %s\n", argv[1]);
    return 1;
  }
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server->Shutdown();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  server->Wait();
  waiter.join();
  return 0;
}
