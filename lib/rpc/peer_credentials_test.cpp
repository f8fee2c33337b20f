// The caller's process as a call sees it: the kernel's word for a local socket, nothing for others.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "rpc/event_loop.h"
#include "rpc/routing.h"
#include "rpc/task_group.h"
#include "support/h2_socket.h"
#include "support/h2_test_client.h"
#include "support/scripted_listener.h"

namespace rpc {
namespace {

// "test.Peer/Who" fails with the text "pid <pid> uid <uid>" naming its caller, or "unknown".
struct PeerService {};

ServiceDesc<PeerService> PeerServiceDesc() {
  // The answer travels as an error because its text reaches the client in the grpc-message header,
  // so no reply message has to be defined or encoded.
  const auto who = [](const std::shared_ptr<PeerService>&, const CallContext& context, const Decoder&,
                      const UnaryInterceptor*) -> std::expected<MessagePtr, base::Error> {
    const auto peer = context.peer();
    if (!peer) return std::unexpected(base::Error("unknown"));
    return std::unexpected(base::Error("pid " + std::to_string(peer->pid) + " uid " + std::to_string(peer->uid)));
  };
  return ServiceDesc<PeerService>{.service_name = "test.Peer",
                                  .handler_type = "test.PeerServer",
                                  .methods = {{"Who", who}},
                                  .streams = {},
                                  .metadata = "test/peer.proto"};
}

// Serves `server_end`, as if the server had accepted it, and returns the status message
// "/test.Peer/Who" answers on it.
std::string WhoIsCalling(base::UniqueFd server_end, base::UniqueFd client_end) {
  auto services = std::make_shared<ServiceTable>();
  services->Add(PeerServiceDesc(), std::make_shared<PeerService>());
  // The sockets these tests make are blocking, and a read or write on one could stall the whole
  // event loop.
  EXPECT_EQ(::fcntl(server_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::shared_ptr<TaskGroup> tasks = TaskGroup::Create();
  auto loop = EventLoop::Create(services, ServerOptions{}, tasks);
  if (!loop) return "no loop: " + loop.error().text;
  testing::ScriptedListener listener;
  listener.Push(server_end.release());
  // The loop runs on its own thread because this one plays the client.
  std::thread serving([&] { (void)(*loop)->Run(listener.fd(), listener.System()); });
  testing::H2TestClient client;
  const int32_t id = client.StartRequest("/test.Peer/Who");
  client.SendData(id, testing::GrpcMessage(""), true);
  // The call is over once the last frame on its stream carries END_STREAM; the empty check keeps
  // back() valid.
  const auto ended = [&] {
    const auto frames = client.StreamFrames(id);
    return !frames.empty() && (frames.back().flags & NGHTTP2_FLAG_END_STREAM) != 0;
  };
  const auto exchanged = testing::Exchange(client_end.get(), client, ended);
  // The shutdown order matters: the client hangs up and the listener ends so that Run can return,
  // and the join comes before the loop is destroyed, because the thread uses both loop and
  // listener by reference.
  client_end = {};
  listener.End();
  serving.join();
  loop->reset();
  tasks->Wait();
  // Looked at only after the join, since returning earlier would destroy a joinable thread and
  // terminate the program.
  if (!exchanged) return "exchange failed: " + exchanged.error().text;
  const auto frames = client.StreamFrames(id);
  for (const auto& [name, value] : frames.back().headers) {
    if (name == "grpc-message") return value;
  }
  return "no grpc-message";
}

// One byte with room for one descriptor beside it (SCM_RIGHTS), for sendmsg and recvmsg.
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  // `message` points at this object's own members, so a copy would still refer to the original's
  // buffers.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  // On a stream socket a descriptor has to accompany at least one byte of real data.
  char byte = 0;
  iovec data{&byte, 1};
  // CMSG_SPACE counts the padding after the descriptor, and the alignment lets the buffer be read
  // as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

// Receives one descriptor sent with SCM_RIGHTS on `channel`.
base::UniqueFd ReceiveDescriptor(int channel) {
  DescriptorMessage received;
  // Anything but the one expected byte, including an error or end of stream, gives an empty
  // descriptor. The flag sets close-on-exec as the descriptor arrives.
  if (::recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC) != 1) return {};
  const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return {};
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return base::UniqueFd(fd);
}

// In a child process running as `uid`: makes a connected socket pair and sends both ends back.
// The pair's peer credentials are the child's. Returns the child's pid.
pid_t MakePairAs(uid_t uid, int channel) {
  const pid_t child = ::fork();
  // Both the parent and a failed fork leave here; the caller has to check for -1.
  if (child != 0) return child;
  int pair[2];
  // The user is changed first because the kernel records the credentials when the pair is created;
  // the other way round they would name the parent's user. _exit skips the exit handlers and
  // stream flushes inherited from the test process.
  if (::setresuid(uid, uid, uid) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
  for (const int fd : pair) {
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves in the buffer.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (::sendmsg(channel, &sent.message, 0) != 1) ::_exit(1);
  }
  ::_exit(0);
}

TEST(PeerCredentials, ACallOnALocalSocketKnowsTheProcessThatMadeIt) {
  // Only a privileged process may switch to an unrelated user with setresuid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  const base::UniqueFd ours(channel[0]);
  const base::UniqueFd theirs(channel[1]);
  constexpr uid_t kOtherUser = 65534;
  const pid_t child = MakePairAs(kOtherUser, theirs.get());
  ASSERT_GT(child, 0);
  // Both ends carry the child's credentials, so it does not matter which one serves.
  base::UniqueFd server_end = ReceiveDescriptor(ours.get());
  base::UniqueFd client_end = ReceiveDescriptor(ours.get());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means that the user switch, the pair and both sends succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(server_end && client_end);

  // The child has already been reaped; its pid is still known because the socket keeps what was
  // recorded at creation.
  EXPECT_EQ(WhoIsCalling(std::move(server_end), std::move(client_end)),
            "pid " + std::to_string(child) + " uid " + std::to_string(kOtherUser));
}

TEST(PeerCredentials, ACallOverTcpHasNoneRatherThanMadeUpOnes) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is 0, so the kernel picks a free one, and getsockname below writes it back into
  // `address` for the connect.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  base::UniqueFd client_end(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can do both sides, because the kernel completes the connection into the listen
  // queue before accept4 is called.
  ASSERT_EQ(::connect(client_end.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  base::UniqueFd server_end(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server_end);

  // TCP has no peer process to report, so the handler finds no credentials and takes its "unknown"
  // branch.
  EXPECT_EQ(WhoIsCalling(std::move(server_end), std::move(client_end)), "unknown");
}

}  // namespace
}  // namespace rpc
