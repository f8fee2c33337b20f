/*
 * Serves many connections from one epoll descriptor, whose events carry an id that tells the
 * listener, the doorbell and the connections apart. Run turns each wake-up into calls on the
 * connections concerned and notes their ids in touched_. Only at the end of the turn does Settle
 * ask each noted connection whether it is over, what it waits for and when its deadline is, and
 * bring epoll and timers_ into line. Entry remembers what was last registered, so Settle acts on
 * differences, and the two must change together. Code that changes a connection's state must
 * therefore put its id in touched_.
 */
#include "rpc/event_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "rpc/socket_output.h"

namespace rpc {
namespace {

// epoll ids of the two descriptors that are not connections; connections count up from kFirstId.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kDoorbellId = 1;
constexpr uint64_t kFirstId = 2;
// Not a limit on connections: the watches are level-triggered, so descriptors beyond the first 256
// ready stay ready for a later epoll_wait.
constexpr int kMaxEvents = 256;
// What one connection may read in one turn of the loop.
constexpr size_t kReadSize = 32 * 1024;
constexpr uint32_t kReadable = EPOLLIN;
constexpr uint32_t kWritable = EPOLLOUT;

TimePoint Now() { return std::chrono::steady_clock::now(); }

// The id comes back with every event. EPOLL_CTL_MOD replaces it along with the event mask, so
// callers pass it again. On failure errno is left for them to read.
bool Control(int epoll, int op, int fd, uint64_t id, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

std::expected<std::unique_ptr<EventLoop>, base::Error> EventLoop::Create(std::shared_ptr<const ServiceTable> services,
                                                                         const ServerOptions& options,
                                                                         std::shared_ptr<TaskGroup> tasks) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Fail("serve: epoll_create1: " + base::ErrnoText(errno));
  std::shared_ptr<Doorbell> doorbell = Doorbell::Create();
  if (!doorbell) return base::Fail("serve: eventfd: " + base::ErrnoText(errno));
  return std::unique_ptr<EventLoop>(
      new EventLoop(std::move(epoll), std::move(doorbell), std::move(services), options, std::move(tasks)));
}

EventLoop::EventLoop(base::UniqueFd epoll, std::shared_ptr<Doorbell> doorbell,
                     std::shared_ptr<const ServiceTable> services, const ServerOptions& options,
                     std::shared_ptr<TaskGroup> tasks)
    : epoll_(std::move(epoll)),
      doorbell_(std::move(doorbell)),
      services_(std::move(services)),
      options_(options),
      tasks_(std::move(tasks)),
      next_id_(kFirstId),
      buffer_(kReadSize) {}

// Connections are destroyed first, while the loop's other members still exist, whatever order the
// members are declared in.
EventLoop::~EventLoop() { connections_.clear(); }

// Returns only with an error. The doorbell stays registered afterwards, so a second Run on the
// same loop would fail at its first epoll_ctl.
std::expected<void, base::Error> EventLoop::Run(int listen_fd, const AcceptSystem& system) {
  if (!Control(epoll_.get(), EPOLL_CTL_ADD, doorbell_->fd(), kDoorbellId, EPOLLIN) ||
      !Control(epoll_.get(), EPOLL_CTL_ADD, listen_fd, kListenerId, EPOLLIN)) {
    return base::Fail("serve: epoll_ctl: " + base::ErrnoText(errno));
  }
  Acceptor acceptor(listen_fd, system);
  bool listening = true;  // epoll watches the listener for connections (not while accepting is paused)
  epoll_event events[kMaxEvents];
  for (;;) {
    std::optional<TimePoint> wake = acceptor.resume_at();
    // timers_ is ordered by time, so its first pair is the earliest deadline. The sleep ends at
    // that or at the acceptor's resume time, whichever comes first.
    if (!timers_.empty() && (!wake || timers_.begin()->first < *wake)) wake = timers_.begin()->first;
    int ready = ::epoll_wait(epoll_.get(), events, kMaxEvents, PollTimeout(wake, Now()));
    if (ready < 0) {
      if (errno != EINTR) return base::Fail("serve: epoll_wait: " + base::ErrnoText(errno));
      // An interrupted wait counts as a turn without events, so due timers still run.
      ready = 0;
    }
    const TimePoint now = Now();
    touched_.clear();
    const auto accept = [&] {
      return acceptor.Accept(now, [&](base::UniqueFd socket) {
        // A new connection is watched for no events, so it must be settled this turn to get its
        // first event mask and deadline.
        if (const std::optional<uint64_t> id = Adopt(std::move(socket), now)) touched_.push_back(*id);
      });
    };

    for (int i = 0; i < ready; ++i) {
      const uint64_t id = events[i].data.u64;
      const uint32_t happened = events[i].events;
      if (id == kListenerId) {
        // A listening socket that was shut down reports a hang-up for ever and accepts nothing.
        if ((happened & (EPOLLHUP | EPOLLERR)) != 0) return base::Fail("accept: " + base::ErrnoText(EINVAL));
        if (auto accepted = accept(); !accepted) return accepted;
      } else if (id == kDoorbellId) {
        TakeMail(now);
      } else if (ServedConnection* connection = Find(id)) {
        // Hang-ups and errors arrive even when not asked for, and are handled by reading.
        // Writability alone needs no call here, since the id is settled below.
        if ((happened & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) connection->OnReadable(buffer_, now);
        touched_.push_back(id);
      }
    }
    // A paused listener is unwatched and gives no event, so the clock has to restart accepting.
    if (const std::optional<TimePoint> resume = acceptor.resume_at(); resume && now >= *resume) {
      if (auto accepted = accept(); !accepted) return accepted;
    }
    // Settling comes last because it may drop connections, and so that it sees the effects of
    // events, mail and timers together.
    RunTimers(now);
    SettleTouched(now);

    // While accepting is paused the listener is not watched, or its waiting connections would
    // wake the loop at once, again and again. A hang-up is reported all the same.
    const bool listen = !acceptor.resume_at();
    if (listen != listening) {
      if (!Control(epoll_.get(), EPOLL_CTL_MOD, listen_fd, kListenerId, listen ? kReadable : 0)) {
        return base::Fail("serve: epoll_ctl: " + base::ErrnoText(errno));
      }
      listening = listen;
    }
  }
}

void EventLoop::TakeMail(TimePoint now) {
  for (const uint64_t id : doorbell_->Take()) {
    if (ServedConnection* connection = Find(id)) {
      connection->OnMail(now);
      touched_.push_back(id);
    }
  }
}

// Nothing here adds to timers_, so the loop ends even if a connection keeps a deadline already
// past; Settle puts that back for the next turn.
void EventLoop::RunTimers(TimePoint now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const uint64_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    const auto entry = connections_.find(id);
    if (entry == connections_.end()) continue;
    // The pair has left timers_, so the entry must forget it too. Otherwise an unchanged deadline
    // would look registered to Settle and never fire again.
    entry->second.timer.reset();
    entry->second.connection->OnTimer(now);
    touched_.push_back(id);
  }
}

void EventLoop::SettleTouched(TimePoint now) {
  // Once each, however many things happened to it.
  std::ranges::sort(touched_);
  // unique removes only neighbouring repeats, hence the sort: 5, 3, 5 becomes 3, 5, 5 and then 3,
  // 5.
  const auto [first, last] = std::ranges::unique(touched_);
  touched_.erase(first, last);
  for (const uint64_t id : touched_) Settle(id, now);
}

std::optional<uint64_t> EventLoop::Adopt(base::UniqueFd socket, TimePoint now) {
  // Ids are not reused, even when adopting fails, so a late ring for a closed connection cannot
  // reach a newer one.
  const uint64_t id = next_id_++;
  auto connection = std::make_unique<ServedConnection>(std::move(socket), services_, options_,
                                                       std::make_shared<Mailbox>(doorbell_, id), tasks_, now);
  // Watched for nothing yet: settling says what it waits for. A socket epoll cannot take (out of
  // memory, or beyond the user's limit of watches) is closed unanswered, as if refused.
  if (!Control(epoll_.get(), EPOLL_CTL_ADD, connection->fd(), id, 0)) return std::nullopt;
  connections_.emplace(id, Entry{.connection = std::move(connection), .events = 0, .timer = std::nullopt});
  return id;
}

void EventLoop::Settle(uint64_t id, TimePoint now) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Entry& entry = found->second;
  ServedConnection& connection = *entry.connection;
  connection.Settle(now);
  if (connection.over()) return Drop(found);
  const uint32_t events = (connection.wants_read() ? kReadable : 0) | (connection.wants_write() ? kWritable : 0);
  if (events != entry.events) {
    // Drop erases the entry, so the references above are dead after it and Settle must return at
    // once.
    if (!Control(epoll_.get(), EPOLL_CTL_MOD, connection.fd(), id, events)) return Drop(found);
    entry.events = events;
  }
  const std::optional<TimePoint> deadline = connection.deadline();
  if (deadline != entry.timer) {
    // The old pair is found by its exact time and id. A deadline moved from 10 to 15 erases {10,
    // id} and adds {15, id}; one withdrawn is only erased.
    if (entry.timer) timers_.erase({*entry.timer, id});
    if (deadline) timers_.emplace(*deadline, id);
    entry.timer = deadline;
  }
}

// The timer and the epoll watch go while the entry still holds the time and the descriptor they
// are looked up by.
void EventLoop::Drop(std::unordered_map<uint64_t, Entry>::iterator entry) {
  if (entry->second.timer) timers_.erase({*entry->second.timer, entry->first});
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry->second.connection->fd(), nullptr);
  connections_.erase(entry);
}

// Null for a connection already dropped, which a late ring can still name. The pointer holds until
// Drop.
ServedConnection* EventLoop::Find(uint64_t id) {
  const auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.connection.get();
}

}  // namespace rpc
