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
      return base::Fail(written.error() == 0 ? "short write" : base::PathErrorText("write", path, written.error()));
    }
    stored.received += piece.size();
    if (progress) progress(stored);
    return {};
  });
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
  std::optional<http::Response> body;
  if (auto response = client.Get(url, stall_limit); response) {
    body.emplace(std::move(*response));
  } else {
    return std::unexpected(response.error());
  }
  // An error page must never become the image that is written onto a slot.
  if (const http::StatusLine& status = body->status(); status.code < 200 || status.code > 299) {
    return base::Fail("Get " + base::QuoteText(http::RedactPassword(body->url())) + ": unexpected HTTP status " +
                      http::StatusText(status));
  }

  auto opened = open();
  if (!opened) return base::Fail(base::PathErrorText("open", path, opened.error()));
  base::UniqueFd file = std::move(*opened);

  auto copied = CopyBody(*body, file.get(), path, progress);
  logging::Info("downloaded file " + path);
  file.reset();
  body.reset();
  if (!copied) return std::unexpected(copied.error());
  return path;
}

}  // namespace agent
