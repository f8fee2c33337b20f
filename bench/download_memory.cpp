// Benchmark: the image download keeps memory flat whatever the image size. A loopback server
// serves images of 16, 256 and 1024 MiB; each is fetched with agent::download into a temp file
// under /tmp, and the benchmark reports the throughput and how far the peak resident size rose
// above the resident size at the start of that download. The body goes from libcurl's fixed-size
// buffer straight to the file, so that rise must not depend on the image size.
//
// Usage: download_memory [--strict] [MiB ...]
// Prints PASS or FAIL against the target; only with --strict does FAIL make the exit status 1.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/fetch/download.h"
#include "process_stats.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr std::chrono::milliseconds kStallLimit(30000);
// Disk left over after the largest image, so the benchmark never fills /tmp.
constexpr uint64_t kSpareMiB = 512;
// "Flat": the peak rise of the largest and the smallest image differ by no more than this.
constexpr int64_t kFlatKiB = 4096;

struct Result {
  uint64_t mib = 0;
  bool ran = false;
  std::string note;  // why it was skipped or failed
  double seconds = 0;
  int64_t rise_kib = 0;
};

uint64_t FreeMiB(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / kMiB;
}

// Downloads `mib` MiB into `image` and measures it; the image is removed afterwards.
Result Measure(const LoopbackHttpServer& server, const std::string& image_path, uint64_t mib, bool peak_resets) {
  Result result;
  result.mib = mib;
  const std::string dir = std::filesystem::path(image_path).parent_path().string();
  if (const uint64_t free = FreeMiB(dir); free < mib + kSpareMiB) {
    result.note = "skipped: " + std::to_string(free) + " MiB free in /tmp";
    return result;
  }
  if (peak_resets) bench::ResetPeak();
  const bench::Memory before = bench::ReadMemory();
  const auto start = std::chrono::steady_clock::now();
  auto downloaded = agent::download(server.Url("/bytes/" + std::to_string(mib * kMiB)), image_path, kStallLimit);
  const auto end = std::chrono::steady_clock::now();
  const bench::Memory after = bench::ReadMemory();

  struct stat image {};
  const bool stored = ::stat(image_path.c_str(), &image) == 0;
  ::unlink(image_path.c_str());
  if (!downloaded) {
    result.note = "failed: " + downloaded.error().text;
    return result;
  }
  if (!stored || static_cast<uint64_t>(image.st_size) != mib * kMiB) {
    result.note = "failed: the image has the wrong size";
    return result;
  }
  result.ran = true;
  result.seconds = std::chrono::duration<double>(end - start).count();
  // Without a reset the peak so far stands in for the start value; it only hides growth that an
  // earlier, larger download already caused.
  result.rise_kib = after.peak_kib - (peak_resets ? before.rss_kib : before.peak_kib);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool strict = false;
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--strict") == 0) {
      strict = true;
    } else if (const long long mib = std::atoll(argv[i]); mib > 0) {
      sizes.push_back(static_cast<uint64_t>(mib));
    } else {
      std::fprintf(stderr, "usage: %s [--strict] [MiB ...]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {16, 256, 1024};

  // Requests other than "/bytes/<N>" are not the benchmark's: they get a 404.
  const LoopbackHttpServer server("", 404);
  const TempDir scratch;
  const std::string image = scratch / "update.img";

  // One small download first, so that one-time set-up (libcurl, TLS libraries, the process
  // client, the first connection) is not counted against the first size.
  const bool peak_resets = bench::ResetPeak();
  const bench::Memory cold = bench::ReadMemory();
  Result warm = Measure(server, image, 1, peak_resets);
  const bench::Memory warmed = bench::ReadMemory();
  if (!warm.ran) {
    std::fprintf(stderr, "warm-up download %s\n", warm.note.c_str());
    return 1;
  }

  std::vector<Result> results;
  for (uint64_t mib : sizes) results.push_back(Measure(server, image, mib, peak_resets));

  std::printf("\nDownload memory: agent::download from a loopback HTTP server into /tmp\n");
  std::printf("  one-time set-up (first 1 MiB download): +%lld KiB resident\n",
              static_cast<long long>(warmed.peak_kib - cold.rss_kib));
  std::printf("  %10s %10s %10s %22s\n", "image MiB", "seconds", "MiB/s", "peak RSS rise KiB");
  std::vector<int64_t> rises;
  for (const Result& r : results) {
    if (!r.ran) {
      std::printf("  %10llu  %s\n", static_cast<unsigned long long>(r.mib), r.note.c_str());
      continue;
    }
    rises.push_back(r.rise_kib);
    std::printf("  %10llu %10.2f %10.0f %22lld\n", static_cast<unsigned long long>(r.mib), r.seconds,
                static_cast<double>(r.mib) / r.seconds, static_cast<long long>(r.rise_kib));
  }
  if (!peak_resets) std::printf("  (peak could not be reset; rises are measured from the peak so far)\n");

  bool pass = false;
  if (rises.size() < 2) {
    std::printf("  target: peak RSS rise flat across sizes (spread <= %lld KiB): FAIL (fewer than two sizes ran)\n",
                static_cast<long long>(kFlatKiB));
  } else {
    const auto [low, high] = std::minmax_element(rises.begin(), rises.end());
    pass = *high - *low <= kFlatKiB;
    std::printf("  target: peak RSS rise flat across sizes (spread <= %lld KiB): %s (spread %lld KiB)\n",
                static_cast<long long>(kFlatKiB), pass ? "PASS" : "FAIL", static_cast<long long>(*high - *low));
  }
  return strict && !pass ? 1 : 0;
}
