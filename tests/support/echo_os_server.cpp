/*
 * Answers each Update call by a script spelled in the request's image URL, so a test chooses the
 * outcome from the client side. Update matches whole words first, then splits off a verb at the
 * first colon and hands the rest to a helper; text it doesn't recognise comes back quoted in an
 * error. Barrier calls meet through arrivals_, guarded by mutex_, Sleep reports through files in
 * marks_dir_, and Quiet watches the shared worker pool.
 */
#include "support/echo_os_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "rpc/call_workers.h"

namespace peers {
namespace {

using std::chrono::milliseconds;

// Splits "a:b" at its first ':' into {"a", "b"}; no ':' leaves the second part empty.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view text) {
  // Just the first colon counts, so "status:5:a:b" split twice gives code "5" and message "a:b".
  // The parts are views into `text` and must not outlive it.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Parses a decimal number; nullopt for anything else.
std::optional<long> ParseNumber(std::string_view text) {
  // Nine digits at most keep the value within 999999999, which fits a 32-bit long and the int32_t
  // casts below. Signs are refused, so no result is negative.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

base::Error BadScript(std::string_view script) {
  return base::Error(base::StatusCode::kInvalidArgument, "bad script " + base::QuoteText(script));
}

}  // namespace

std::expected<agent::UpdateResponse, base::Error> EchoOSServer::Update(const rpc::CallContext& context,
                                                                       const agent::UpdateRequest& request) {
  const std::string& url = request.image_url();
  if (url == "ok") return agent::UpdateResponse{};
  if (url == "deadline") return Deadline(context);

  const auto [verb, rest] = SplitFirst(url);
  if (verb == "err") {
    const auto value = ParseNumber(rest);
    if (!value) return std::unexpected(BadScript(url));
    agent::UpdateResponse response;
    response.set_err(static_cast<int32_t>(*value));
    return response;
  }
  if (verb == "fail") return base::Fail(std::string(rest));
  if (verb == "status") {
    const auto [code, message] = SplitFirst(rest);
    const auto value = ParseNumber(code);
    if (!value) return std::unexpected(BadScript(url));
    return base::Fail(static_cast<base::StatusCode>(*value), std::string(message));
  }
  // Checked ahead of the dispatch, so a refused wait fails at once instead of occupying a worker.
  // "quiet:x" is refused here too, though with waits on it would fall through to the echo.
  if ((verb == "sleep" || verb == "barrier" || verb == "quiet") && waits_ == Waits::kRefused) {
    return base::Fail(base::StatusCode::kFailedPrecondition, "waits are off: " + base::QuoteText(url));
  }
  if (verb == "sleep") return Sleep(context, rest);
  if (verb == "barrier") return Barrier(rest);
  if (url == "quiet") return Quiet();
  return base::Fail(
      base::StatusCode::kFailedPrecondition,
      "version=" + base::QuoteText(request.version()) + " image_url=" + base::QuoteText(request.image_url()));
}

agent::UpdateResponse EchoOSServer::Deadline(const rpc::CallContext& context) {
  agent::UpdateResponse response;
  // -1 stands for a call without a deadline; one already past gives 0, so the two stay distinct.
  response.set_err(-1);
  if (const auto deadline = context.deadline()) {
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
    response.set_err(static_cast<int32_t>(std::max<int64_t>(0, left.count())));
  }
  return response;
}

std::expected<agent::UpdateResponse, base::Error> EchoOSServer::Sleep(const rpc::CallContext& context,
                                                                      std::string_view script) {
  const auto [duration, tag] = SplitFirst(script);
  const auto ms = ParseNumber(duration);
  // The tag becomes a file name under marks_dir_, and a '/' would point into another directory.
  if (!ms || tag.empty() || tag.find('/') != std::string_view::npos) return std::unexpected(BadScript(script));

  // Written before the wait, so a test can see that the call is running and then cancel it.
  // "200:a" leaves "a.started" now and "a" at the end.
  Mark(std::string(tag) + ".started", "started");
  const auto until = std::chrono::steady_clock::now() + milliseconds(*ms);
  // Sleeps in 5 ms steps because cancellation is polled; one long sleep would notice it only at
  // the end.
  while (!context.cancelled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const bool cancelled = context.cancelled();
  Mark(std::string(tag), cancelled ? "cancelled" : "finished");
  return agent::UpdateResponse{};
}

std::expected<agent::UpdateResponse, base::Error> EchoOSServer::Barrier(std::string_view script) {
  const auto [name, count] = SplitFirst(script);
  const auto wanted = ParseNumber(count);
  if (!wanted || *wanted == 0) return std::unexpected(BadScript(script));

  std::unique_lock lock(mutex_);
  // A new name starts at zero and the count is never lowered here. Once "x:2" has met, a third
  // call on "x" passes at once, so each new meeting needs a fresh name.
  int& arrivals = arrivals_[std::string(name)];
  ++arrivals;
  // Barriers of all names share this condition variable, so everyone is woken and each rechecks
  // its own count. The last arrival finds its condition already true and doesn't wait.
  arrived_.notify_all();
  const bool met = arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals >= *wanted; });
  if (!met) {
    return base::Fail(base::StatusCode::kDeadlineExceeded,
                      "barrier " + std::string(name) + " saw " + std::to_string(arrivals) + " of " +
                          std::to_string(*wanted) + " calls");
  }
  return agent::UpdateResponse{};
}

std::expected<agent::UpdateResponse, base::Error> EchoOSServer::Quiet() {
  // This call's own worker is busy; every other one must be waiting for work, which a worker
  // does only once its last job, the hand-over of that call's result, is over.
  const rpc::CallWorkers& workers = rpc::CallWorkers::Shared();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With four workers the loop ends when three are idle, the fourth being the one running this
  // call.
  while (workers.workers() != workers.idle_workers() + 1) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::StatusCode::kDeadlineExceeded, "other calls still run after 10 s");
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return agent::UpdateResponse{};
}

void EchoOSServer::Mark(const std::string& name, const std::string& content) const {
  // An empty directory name turns marks off.
  if (marks_dir_.empty()) return;
  // Written aside and renamed so a reader never sees half a mark.
  const std::string path = marks_dir_ + "/" + name;
  const std::string partial = path + ".partial";
  {
    // The inner scope closes the stream and so flushes the content before the rename; otherwise
    // the final name could appear on a still empty file.
    std::ofstream out(partial, std::ios::trunc);
    out << content;
  }
  std::rename(partial.c_str(), path.c_str());
}

}  // namespace peers
