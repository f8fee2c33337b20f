/*
 * Fetches over HTTP, either streaming a body into an image file or collecting a bounded one in
 * memory. Both paths first require a 2xx answer, then take the body piece by piece through a
 * callback whose error stops the transfer. The shorter download overloads only fill in defaults,
 * the process's client and an opener for `path`, and pass on to the last one, which does the work.
 */
#include "agent/fetch/download.h"

#include <unistd.h>

#include <string_view>

#include "agent/fetch/image_channel.h"
#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "http/redact.h"
#include "log/log.h"

namespace agent {
namespace {

// Writes every piece of the rest of the body to `fd` as it arrives; a failed write stops it.
std::expected<void, base::Error> CopyBody(http::Response& body, int fd, const std::string& path,
                                          const ProgressSink& progress) {
  base::FdWriter file(fd);
  DownloadProgress stored{0, body.length()};
  return body.CopyTo([&](std::string_view piece) -> std::expected<void, base::Error> {
    if (auto written = file.WriteAll(piece); !written) {
      // An error value of 0 means the write came up short with no errno behind it, so there is no
      // system error text to build.
      return base::Fail(written.error() == 0 ? "short write" : base::PathErrorText("write", path, written.error()));
    }
    // Counted only after the write succeeded, so progress does not run ahead of what was written.
    stored.received += piece.size();
    // The sink may be empty, in which case nothing is reported.
    if (progress) progress(stored);
    return {};
  });
}

// The response to a GET of `url` whose final status is 2xx: an error page must never become the
// image that is written onto a slot, nor read as its signature.
std::expected<http::Response, base::Error> GetSuccessful(const std::string& url, std::chrono::milliseconds stall_limit,
                                                         http::Client& client) {
  auto response = client.Get(url, stall_limit);
  if (!response) return std::unexpected(response.error());
  if (const http::StatusLine& status = response->status(); status.code < 200 || status.code > 299) {
    // The URL can carry a password, which must not end up in an error text that may be shown or
    // logged.
    return base::Fail("Get " + base::QuoteText(http::RedactPassword(response->url())) + ": unexpected HTTP status " +
                      http::StatusText(status));
  }
  return std::move(*response);
}

}  // namespace

std::expected<std::string, base::Error> download(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit) {
  return download(url, path, stall_limit, http::ProcessClient());
}

std::expected<std::string, base::Error> download(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, http::Client& client,
                                                 const ProgressSink& progress) {
  return download(url, path, stall_limit, client, [&path] { return OpenImageFile(path); }, progress);
}

std::expected<std::string, base::Error> download(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, http::Client& client,
                                                 const ImageOpener& open, const ProgressSink& progress) {
  // The request comes before open(), so a failed request or an error status returns without
  // opening the target.
  auto answered = GetSuccessful(url, stall_limit, client);
  if (!answered) return std::unexpected(answered.error());
  // Held in an optional so that the response can be destroyed at a chosen point below rather than
  // at the end of the scope.
  std::optional<http::Response> body(std::move(*answered));

  auto opened = open();
  if (!opened) return base::Fail(base::PathErrorText("open", path, opened.error()));
  base::UniqueFd file = std::move(*opened);

  auto copied = CopyBody(*body, file.get(), path, progress);
  logging::Info("downloaded file " + path);
  file.reset();
  body.reset();
  // The copy's result is looked at only now, so the file and then the response are released in the
  // same order on success and on failure.
  if (!copied) return std::unexpected(copied.error());
  return path;
}

std::expected<std::string, base::Error> FetchBody(const std::string& url, size_t max_bytes,
                                                  std::chrono::milliseconds stall_limit, http::Client& client) {
  auto response = GetSuccessful(url, stall_limit, client);
  if (!response) return std::unexpected(response.error());
  std::string body;
  bool too_long = false;
  auto copied = response->CopyTo([&](std::string_view piece) -> std::expected<void, base::Error> {
    // Keeps at most one byte more than the limit, enough to tell that the body is too long. With a
    // limit of 10 and 8 bytes held, a 5-byte piece adds only 10 + 1 - 8 = 3, giving 11.
    body.append(piece.substr(0, max_bytes + 1 - body.size()));
    if (body.size() <= max_bytes) return {};
    too_long = true;
    return base::Fail("too long");  // stops the transfer; the caller sees the size
  });
  // A body over the limit is not an error here: it comes back cut to max_bytes + 1 bytes, so the
  // caller must compare its size with the limit before using it.
  if (!copied && !too_long) return std::unexpected(copied.error());
  return body;
}

}  // namespace agent
