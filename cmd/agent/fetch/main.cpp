// tessald-fetch: downloads one image for tessald. Started by the daemon as
// `tessald-fetch PATH STALL_MS` with the URL (and a trust bundle) on standard input and the
// daemon's socket as descriptor 3, or as `tessald-fetch --body MAX_BYTES STALL_MS` for a small
// file it prints; see agent/fetch/fetcher.h.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/fetch/download.h"
#include "agent/fetch/fetcher.h"
#include "agent/fetch/helper_input.h"
#include "agent/fetch/image_channel.h"
#include "agent/fetch/sandbox.h"
#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "http/client.h"
#include "http/redact.h"

namespace {

constexpr int kUsage = 2;
constexpr int kImageChannel = 3;

// `text` as a whole positive number; 0 when it is not one.
long long PositiveNumber(const char* text) {
  long long number = 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, number).ptr != end || number <= 0) return 0;
  return number;
}

// Downloads as the daemon asked; returns the exit status.
int Fetch(int argc, char** argv) {
  // The daemon's standard error may have lost its reader: a log line that cannot be written must
  // not end a download that worked.
  ::signal(SIGPIPE, SIG_IGN);
  // Either PATH STALL_MS, or --body MAX_BYTES STALL_MS.
  const bool body_only = argc == 4 && std::strcmp(argv[1], agent::kBodyOption) == 0;
  const long long stall_ms = argc == 3 || body_only ? PositiveNumber(argv[argc - 1]) : 0;
  const long long max_bytes = body_only ? PositiveNumber(argv[2]) : 1;
  if (stall_ms == 0 || max_bytes == 0) {
    std::fprintf(stderr, "usage: tessald-fetch PATH STALL_MS, or tessald-fetch --body MAX_BYTES STALL_MS, with the "
                         "URL on standard input\n");
    return kUsage;
  }
  std::string input;
  if (auto read = base::ReadAll(0, input); !read) {
    std::fprintf(stderr, "tessald-fetch: reading the URL: %s\n", std::strerror(read.error()));
    return kUsage;
  }
  agent::HelperInput request = agent::ParseHelperInput(input);
  const std::string& url = request.url;
  const std::string failed = "Get " + base::QuoteText(http::RedactPassword(url)) + ": download helper: ";
  http::ClientConfig config = http::ClientConfig::FromEnvironment();
  if (request.ca_bundle) {
    // The daemon read the bundle and the trust directory's certificates for this process, whose
    // user may not reach them: neither is opened nor made readable to Landlock.
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    config.ca_file.clear();
    config.ca_dir.clear();
    config.ca_bundle = std::move(request.ca_bundle);
  }
  // Before the first byte from the network: from here on, the helper can only download.
  if (auto confined = agent::ApplySandbox(); !confined) {
    (void)base::WriteAll(1, failed + "sandbox: " + confined.error().text);
    return agent::kFetchFailed;
  }
  http::Client client(std::move(config));
  if (body_only) {
    auto body = agent::FetchBody(url, static_cast<size_t>(max_bytes), std::chrono::milliseconds(stall_ms), client);
    if (!body) {
      (void)base::WriteAll(1, body.error().text);
      return agent::kFetchFailed;
    }
    // A daemon that cannot read it never gets the body, and fails the update for that.
    return base::WriteAll(1, *body) ? 0 : agent::kFetchFailed;
  }
  // The daemon opens the file and hands it over on descriptor 3, and hears there how far the
  // download got. A daemon that stopped listening costs the download nothing.
  agent::ProgressPacer pacer;
  auto image = agent::download(
      url, argv[1], std::chrono::milliseconds(stall_ms), client,
      [] { return agent::RequestImageFile(kImageChannel); },
      [&pacer](const agent::DownloadProgress& now) {
        if (pacer.Due(now, agent::ProgressPacer::Clock::now())) agent::ReportProgress(kImageChannel, now);
      });
  if (image) return 0;
  (void)base::WriteAll(1, image.error().text);
  return agent::kFetchFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Fetch(argc, argv);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // LeakSanitizer's check at exit stops the threads with ptrace from a cloned tracer, which the
  // sandbox kills; under AddressSanitizer this program ends without it and leaves leak checks to
  // the tests of its parts.
  std::fflush(nullptr);
  ::_exit(status);
#endif
#endif
  return status;
}
