// The RPC server: gRPC over plaintext HTTP/2 on a listening socket, unary and server-streaming
// calls.
//
// Threads and lifetimes. The thread that calls Serve runs the server's event loop (EventLoop) and
// owns the listening socket and every connection: it alone accepts, reads and writes the sockets,
// drives each connection's state machine (ServedConnection around Connection) and keeps their
// timers, waiting in epoll_wait for whichever comes first; a connection costs no thread, only its
// socket and its HTTP/2 session. It hands each complete call to a thread of its own from the
// process's call workers (CallWorkers: a waiting worker or a new thread, never a queue behind a
// busy one), where the method's handler runs the implementation and may block for as long as it
// likes; a worker left without a call for two seconds ends. A method with a quick handler is asked
// first, on the loop itself: when the outcome needs no waiting (a request that fails a check) it
// answers there, with no call thread and no hand-off. A call's result comes back through its
// connection's Mailbox (a locked queue), which rings the loop's one Doorbell (an eventfd with the
// list of connections that have mail) with the connection's id; the call holds the mailbox
// weakly, so the result of a call whose connection has gone is dropped. A server-streaming call
// takes no thread: its handler runs on the loop, hands the stream's writer (StreamWriter) to
// whatever produces its messages and returns at once; a producer on any thread publishes into the
// writer, which keeps only the latest unsent message and wakes the loop through the same mailbox,
// and the loop sends it as the caller's flow control allows. So a slow or stuck caller never
// holds up a producer; it skips to the latest message, and a watcher waiting for news costs no
// thread at all. When the stream ends (the caller resets it or goes away) the loop closes the
// writer and releases what the handler left with it (its subscription). A connection that is over
// drains its last answer on the loop, as the socket takes it, for at most drain_timeout, while the
// loop goes on serving the others; a temporary failure to accept pauses accepting on a timer of
// the loop's. Every call carries a share of the service implementation (a std::shared_ptr bound
// into its route), and connections share the read-only service table, so neither can dangle
// whatever the registrar does. Serve counts every open connection and every call it started
// (TaskGroup): when accepting ends it closes the listener, drops every connection (cancelling
// their calls' contexts, as a vanished client does), and returns only after the last call has
// finished. So whatever a call uses that Serve's caller owns, such as the host an implementation
// reaches through a reference, needs only to outlive the Serve call; the Server itself must too.
// Idle (no connection, and two seconds after its last call), the server has one thread, asleep in
// epoll_wait, and no timers. Its descriptors are the listener, the epoll set, the doorbell and one
// socket per connection.
#pragma once

#include <expected>
#include <memory>

#include "base/error.h"
#include "net/listener.h"
#include "rpc/options.h"
#include "rpc/service.h"

namespace rpc {

class Server : public ServiceRegistrar {
 public:
  explicit Server(ServerOptions options = {});
  ~Server() override;

  // Accepts and serves connections on `listener`, on the calling thread, until accepting fails
  // with a lasting error (shutting the listening socket down makes it fail). Blocks. The listener
  // is closed, removing its socket file, as soon as accepting ends; the open connections are then
  // dropped, and Serve returns once every call it started has ended.
  std::expected<void, base::Error> Serve(net::Listener listener);

 protected:
  // Must be called (through RegisterService) before Serve.
  void Register(BoundService service) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
