// The one thread that serves every connection of a Serve: it accepts on the listening socket,
// reads, writes and keeps the timers of each connection, takes the mail its call threads and
// stream writers leave, and drains each connection's last answer, all without blocking on any one
// of them. It waits in epoll_wait for the sockets, the loop's one doorbell and the earliest timer
// (a connection's, or the end of a pause in accepting); with no connection and no pause it has no
// timer at all. A turn of the loop looks only at the connections something happened to: those
// epoll reports, those the doorbell names, and those whose deadline has come (the deadlines are
// kept in order and brought up to date only for the connections a turn touched), so connections
// that wait cost it nothing. Not thread-safe: Run's thread alone uses it while it runs; other
// threads reach a connection only through its mailbox.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "rpc/acceptor.h"
#include "rpc/doorbell.h"
#include "rpc/options.h"
#include "rpc/routing.h"
#include "rpc/served_connection.h"
#include "rpc/task_group.h"

namespace rpc {

class EventLoop {
 public:
  // A loop whose connections serve `services` with `options`, counting each connection and call
  // in `tasks`; or the failure to make its descriptors.
  static std::expected<std::unique_ptr<EventLoop>, base::Error> Create(std::shared_ptr<const ServiceTable> services,
                                                                       const ServerOptions& options,
                                                                       std::shared_ptr<TaskGroup> tasks);
  // Drops every connection still open, cancelling their calls' contexts as a vanished client
  // does; the calls finish on their own threads and their results are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves the connections `system` accepts on the non-blocking `listen_fd`, on the calling
  // thread, until accepting fails with a lasting error (the socket shut down reads as "invalid
  // argument"), and returns that failure. The connections stay open until the loop is destroyed.
  // Called once.
  std::expected<void, base::Error> Run(int listen_fd, const AcceptSystem& system);

 private:
  // A connection with what epoll and the timer set hold for it.
  struct Entry {
    std::unique_ptr<ServedConnection> connection;
    uint32_t events = 0;              // what epoll watches its socket for
    std::optional<TimePoint> timer;  // its place in timers_
  };

  EventLoop(base::UniqueFd epoll, std::shared_ptr<Doorbell> doorbell, std::shared_ptr<const ServiceTable> services,
            const ServerOptions& options, std::shared_ptr<TaskGroup> tasks);

  // Starts serving `socket`; its id, or nothing when it was closed unanswered.
  std::optional<uint64_t> Adopt(base::UniqueFd socket, TimePoint now);
  // Hands each connection the doorbell names its mail.
  void TakeMail(TimePoint now);
  // Tells each connection whose deadline has come.
  void RunTimers(TimePoint now);
  // Settles every connection something happened to in this turn.
  void SettleTouched(TimePoint now);
  // Has the connection settle, then closes it if it is over or else brings what epoll and the
  // timer set hold for it up to date.
  void Settle(uint64_t id, TimePoint now);
  void Drop(std::unordered_map<uint64_t, Entry>::iterator entry);
  ServedConnection* Find(uint64_t id);

  const base::UniqueFd epoll_;
  const std::shared_ptr<Doorbell> doorbell_;
  const std::shared_ptr<const ServiceTable> services_;
  const ServerOptions options_;
  const std::shared_ptr<TaskGroup> tasks_;
  // Keyed by an id never used again, so an event or a ring for a connection already closed finds
  // nothing rather than its successor.
  std::unordered_map<uint64_t, Entry> connections_;
  std::set<std::pair<TimePoint, uint64_t>> timers_;  // each connection's next deadline
  uint64_t next_id_;
  std::vector<char> buffer_;      // every connection reads through it, one at a time
  std::vector<uint64_t> touched_;  // the connections something happened to in this turn
};

}  // namespace rpc
