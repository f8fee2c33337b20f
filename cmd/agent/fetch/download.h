// The image download: one HTTP(S) GET streamed into the download file; and the small file beside
// it, its signature, read into memory.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "agent/fetch/image_channel.h"
#include "agent/fetch/progress.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "http/client.h"

namespace agent {

// Fetches `url` into the file at `path` (created or truncated) and returns `path`. A final HTTP
// status outside 200-299 fails before the file is opened; a transfer that receives fewer than
// 1024 bytes within any `stall_limit` fails.
std::expected<std::string, base::Error> download(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit);

// The same through `client` instead of the process client, telling `progress` (when set) the
// bytes stored so far and the body's length when announced, as each piece arrives.
std::expected<std::string, base::Error> download(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, http::Client& client,
                                                 const ProgressSink& progress = {});

// The same, writing to what `open` gives (once the answer is known to be an image) instead of opening `path`, which then only names
// the file in texts.
std::expected<std::string, base::Error> download(const std::string& url, const std::string& path,
                                                 std::chrono::milliseconds stall_limit, http::Client& client,
                                                 const ImageOpener& open, const ProgressSink& progress = {});

// The body of `url` through `client`, held in memory: a small file such as an image's detached
// signature. A final HTTP status outside 200-299 fails as download's does. A body longer than
// `max_bytes` comes back as its first `max_bytes` + 1 bytes, and the rest is never read: the
// caller tells one too long by its size.
std::expected<std::string, base::Error> FetchBody(const std::string& url, size_t max_bytes,
                                                  std::chrono::milliseconds stall_limit, http::Client& client);

}  // namespace agent
