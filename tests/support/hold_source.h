// A test server that says when it holds: it sends nothing more on a connection until some of the
// test's time has passed, and what it sent before has reached the client's socket. A clock that
// follows it (support/paced_clock.h) moves only then, so a stall window passes when the test's
// server has gone quiet, never because the machine was slow.
#pragma once

#include <chrono>
#include <optional>

class HoldSource {
 public:
  // The hold of a server that will never send again on the connection.
  static constexpr std::chrono::milliseconds kForGood = std::chrono::milliseconds::max();

  virtual ~HoldSource() = default;

  // The port the server listens on, on 127.0.0.1.
  virtual int port() const = 0;

  // Readable when the server has news: a hold has begun or a response has ended.
  virtual int news_fd() const = 0;

  // How much time must pass before the server sends again on the connection from the client's
  // `port`, 0 when it waits only for the client to read what it sent before; nullopt while it
  // may send at any moment. Does not wait.
  virtual std::optional<std::chrono::milliseconds> Holding(int port) = 0;
  // Waits until the server holds on that connection, and says how long; nullopt once its
  // response has ended. Aborts the test program when neither comes within a few seconds.
  virtual std::optional<std::chrono::milliseconds> AwaitHold(int port) = 0;
  // `time` passed during the hold; a hold that has lasted its length lets the server go on.
  virtual void Passed(int port, std::chrono::milliseconds time) = 0;
};
