// tessald-fetch: downloads one image for tessald. Started by the daemon as
// `tessald-fetch PATH STALL_MS` with the URL (and a trust bundle) on standard input and the
// daemon's socket as descriptor 3, or as `tessald-fetch --body MAX_BYTES STALL_MS` for a small
// file it prints; see agent/fetch/fetcher.h.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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

// True for the names OpenSSL looks certificates up by in a trust directory: the subject's hash in
// eight hexadecimal digits, ".", and a number.
bool IsHashedCertificateName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

// Refuses a trust directory this process may not open, or holding a certificate it may not read.
// OpenSSL looks certificates up there only during a handshake, and one it cannot read then reads
// as an unknown issuer; the daemon's user may reach places this one cannot. A directory that does
// not exist is left to libcurl, as before.
std::expected<void, base::Error> CheckTrustDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  const auto refuse = [](const std::string& path, int error) {
    return base::Fail("SSL_CERT_DIR: " + base::PathErrorText("open", path, error) +
                      " (the download helper runs as user " + std::to_string(::getuid()) + ")");
  };
  const int opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) return refuse(dir, error);
    return {};
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(opened), ::closedir);
  if (!entries) {
    ::close(opened);
    return {};
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!IsHashedCertificateName(entry->d_name)) continue;
    // Opened the way OpenSSL will, following links.
    base::UniqueFd certificate(::openat(::dirfd(entries.get()), entry->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int error = errno;
    if (!certificate && (error == EACCES || error == EPERM)) return refuse(dir + "/" + entry->d_name, error);
  }
  return {};
}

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
    // The daemon read the bundle for this process, whose user may not reach the file: it is
    // neither opened nor made readable to Landlock.
    ::unsetenv("SSL_CERT_FILE");
    config.ca_file.clear();
    config.ca_bundle = std::move(request.ca_bundle);
  }
  if (auto trusted = CheckTrustDirectory(config.ca_dir); !trusted) {
    (void)base::WriteAll(1, failed + trusted.error().text);
    return agent::kFetchFailed;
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
