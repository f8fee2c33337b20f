// One accepted connection as the event loop serves it: its socket, its HTTP/2 state machine, the
// bytes waiting for the socket to take them, its mailbox, and, once the connection is over, the
// drain of its last answer. It never blocks: the loop tells it what happened (the socket is
// readable, mail came, its timer passed), then has it settle (start the calls that came, send what
// the socket takes), and asks what to wait for next. Not thread-safe: the loop's thread alone
// calls it; call threads and stream writers reach it only through its mailbox.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/unique_fd.h"
#include "rpc/connection.h"
#include "rpc/mailbox.h"
#include "rpc/options.h"
#include "rpc/routing.h"
#include "rpc/task_group.h"

namespace rpc {

class ServedConnection {
 public:
  // Serves `socket` (non-blocking), accepted at `now`. Its calls run on call workers, each counted
  // in `tasks` as the connection itself is; their results come back through `mailbox`.
  ServedConnection(base::UniqueFd socket, std::shared_ptr<const ServiceTable> services, const ServerOptions& options,
                   std::shared_ptr<Mailbox> mailbox, std::shared_ptr<TaskGroup> tasks, TimePoint now);
  // Closes the socket; calls still running are cancelled, finish on their own threads, and their
  // results are dropped.
  ~ServedConnection() = default;
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  int fd() const { return socket_.get(); }

  // The socket is readable or reported a hang-up or an error: reads once, at most `buffer.size()`
  // bytes, so that a client that keeps sending cannot keep the loop from the others.
  void OnReadable(std::span<char> buffer, TimePoint now);
  // The mailbox rang: hands results and stream wake-ups to the state machine.
  void OnMail(TimePoint now);
  // deadline() has passed.
  void OnTimer(TimePoint now);
  // After any of the above: starts the calls that are complete, sends what the socket takes and,
  // once the connection is over, moves on to draining its last answer.
  void Settle(TimePoint now);

  // True when the connection is to be closed now.
  bool over() const { return over_; }
  // What to wait for: the socket readable, writable, and when OnTimer must next run.
  bool wants_read() const;
  bool wants_write() const { return !pending_.empty(); }
  std::optional<TimePoint> deadline() const;

 private:
  // Starts the calls that are complete: a stream on this thread, a quick answer at once, the rest
  // on call workers.
  void StartCalls(TimePoint now);
  // Sends the connection's output until it has none left or the socket would block. False when
  // the socket failed.
  bool Flush();
  // Reads and drops what the client still sends while its last answer drains.
  void DropInput(std::span<char> buffer);

  // Let go last: serving may end as soon as it is.
  const TaskGroup::Token token_;
  const base::UniqueFd socket_;
  const std::shared_ptr<Mailbox> mailbox_;
  const std::shared_ptr<TaskGroup> tasks_;
  const std::chrono::milliseconds drain_timeout_;
  Connection connection_;
  std::string pending_;  // output taken from the connection, not yet taken by the socket
  // Nothing is read until the server's first SETTINGS frame has gone out.
  bool greeted_ = false;
  // Over, but its last answer may be far longer than the socket holds: the client gets until
  // then to take it before the socket closes.
  std::optional<TimePoint> drain_deadline_;
  bool peer_writes_ = true;  // while draining: the client has not ended its side
  bool over_ = false;
};

}  // namespace rpc
