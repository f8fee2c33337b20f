// How the download helper tells the daemon how far it got: one packet per report on the image
// channel once the daemon has handed over the file (image_channel.h), holding the text
// "<bytes received> <bytes in all>", the second "-" while unknown. Reports come at most every
// 250 ms, and once more when the body is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct DownloadProgress {
  uint64_t received = 0;
  std::optional<uint64_t> total;
};

// Receives each report; called on the thread that runs the download.
using ProgressSink = std::function<void(const DownloadProgress&)>;

// The text of a report of `progress`.
std::string ProgressText(const DownloadProgress& progress);
// The report `text` holds; nullopt for anything else.
std::optional<DownloadProgress> ParseProgressText(std::string_view text);

// Paces reports: `Due` says whether one should go out now.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};

  // True for the first report, the one that completes the total, and any 250 ms after the last
  // one that was due.
  bool Due(const DownloadProgress& progress, Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace agent
