// The RPC server: gRPC over plaintext HTTP/2 on a listening socket, unary and server-streaming
// calls.
//
// Threads and lifetimes. The thread that calls Serve accepts connections, and nothing else, until
// accepting fails with a lasting error. Each accepted connection is owned by a task on a detached
// thread of its own (ServeConnection): it alone reads and writes the socket and drives the
// connection's state machine, and it hands each complete call to a thread of its own from the
// process's call workers (CallWorkers: a waiting worker or a new thread, never a queue behind a
// busy one), where the method's handler runs the implementation and may block for as long as it
// likes; a worker left without a call for two seconds ends. A method with a quick handler is asked
// first, on the connection task itself: when the outcome needs no waiting (a request that fails a
// check) it answers there, with no call thread and no hand-off. A call's result comes back through
// the connection's Mailbox (a locked queue with an eventfd the connection task polls); the call
// holds the mailbox weakly, so the result of a call whose connection has gone is dropped. A
// server-streaming call takes no thread: its handler runs on the connection task, hands the
// stream's writer (StreamWriter) to whatever produces its messages and returns at once; a
// producer on any thread publishes into the writer, which keeps only the latest unsent message
// and wakes the connection task through the same mailbox, and the task sends it as the caller's
// flow control allows. So a slow or stuck caller never holds up a producer; it skips to the latest
// message. When the stream ends (the caller resets it or goes away) the task closes the writer and
// releases what the handler left with it (its subscription). Every call carries a share of the
// service implementation (a std::shared_ptr bound into its route), and connection tasks share the
// read-only service table,
// so neither can dangle whatever the registrar does. Serve counts every connection task and call
// it started (TaskGroup): when accepting ends it closes the listener, tells the connection tasks
// to drop their connections (cancelling their calls' contexts, as a vanished client does), and
// returns only after the last connection task and the last call have finished. So whatever a
// call uses that Serve's caller owns, such as the host an implementation reaches through a
// reference, needs only to outlive the Serve call; the Server itself must too. Idle (two
// seconds after its last call), the server has one thread, asleep in poll, and no timers.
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

  // Accepts and serves connections on `listener` until accepting fails with a lasting error.
  // Blocks. The listener is closed, removing its socket file, as soon as accepting ends; the
  // open connections are then dropped, and Serve returns once every call it started has ended.
  std::expected<void, base::Error> Serve(net::Listener listener);

 protected:
  // Must be called (through RegisterService) before Serve.
  void Register(BoundService service) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
