// The daemon's side of the image download, which runs in a helper program of its own.
//
// The helper (tessald-fetch) holds the HTTP client and, through it, the TLS and authentication
// libraries: several MiB of pages that would otherwise stay mapped in the daemon while it idles,
// and code that parses what a remote server sends. It lives only as long as one download. It is
// started as `tessald-fetch PATH STALL_MS` with the URL (and the trust bundle SSL_CERT_FILE names
// with the certificates of SSL_CERT_DIR, which the daemon reads for it) on its standard input (helper_input.h), and with a socket as its
// descriptor 3, on which it asks the daemon for the open file PATH once the server has answered
// with an image (see image_channel.h): it opens no file for writing itself. Its standard error is
// the daemon's, so its log lines land where the daemon's do. It exits 0 once PATH holds the image; on
// failure it prints the error text, exactly as the caller is to see it, on its standard output and
// exits with kFetchFailed. Once it has the file, it reports how far it got on the same socket
// (agent/fetch/progress.h).
//
// Started as `tessald-fetch --body MAX_BYTES STALL_MS` instead, it fetches a small file (an
// image's detached signature) the same way, with the same proxy, TLS and redirect rules, and
// prints its body on its standard output, or its first MAX_BYTES + 1 bytes when it is longer; it
// asks for no file.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "agent/fetch/progress.h"
#include "agent/unpack/unpacker.h"
#include "base/error.h"
#include "digest/sha256.h"
#include "minisign/sodium.h"
#include "process/stopper.h"

namespace agent {

// The helper's exit status when it reports a failure on its standard output.
inline constexpr int kFetchFailed = 1;

// The option that makes the helper print a small body instead of writing an image.
inline constexpr const char* kBodyOption = "--body";

// Which digests the daemon computes over the bytes it writes into the file.
struct ImageHashes {
  bool sha256 = false;      // the pinned digest's, and the slot record's
  bool blake2b512 = false;  // what minisign signs of a file
};

// A finished download: the file, and the digests of every byte written to it that were asked for.
struct FetchedImage {
  std::string path;
  std::optional<digest::Sha256> sha256;
  std::optional<minisign::Blake2b512> blake2b512;
};

// How long the daemon lets the helper be silent: its own bound ends a transfer that receives
// nothing within one `stall_limit`; a second window and five seconds cover its start, the turns
// between the requests of a redirect chain and its exit on a busy machine. Whole seconds, rounded up.
std::chrono::seconds HelperSilenceLimit(std::chrono::milliseconds stall_limit);

// Downloads `url` into `path` through the helper at `program`, or returns the helper's error text
// unchanged. The helper writes into a pipe and the daemon copies it into the file, hashing as it
// goes each digest `hashes` asks for (hashing_copier.h), over the bytes as served; an image served
// compressed is written decompressed by the program `unpack` names, as the helper's user, with
// no more than `unpack.max_bytes` bytes (failing with "decompress the image: <why>"). A failure to
// write the file is the daemon's own "write <path>: <errno text>". A helper that cannot
// start, dies or ends any other way fails with `Get "<url, password as ***>": download helper:
// <how it ended>` (`stopped by its sandbox (signal: bad system call)` when its system-call filter
// ended it). A helper that neither asks for the file nor reports more bytes for
// HelperSilenceLimit(stall_limit) is killed: `download helper: no word from it for <N> s; stopped
// it`. A directory of `path` that others could swap the file in fails first, with
// CheckDownloadDirectory's text; the file itself is always a new one only root may use
// (OpenImageFile, image_channel.h). A trust bundle or directory the daemon cannot read fails before
// the helper starts: `Get "<url>": SSL_CERT_FILE: <why>` or `SSL_CERT_DIR: <why>` (trust_bundle.h). Run by root, the helper runs as HelperIdentity()
// (helper_user.h), and confines itself (sandbox.h). The helper dies with the calling thread, so
// this blocks until it has exited. `progress`, when set, hears each report the helper makes, on
// the calling thread. `stop`, when set, can end the helper from another thread (process/stopper.h):
// the download then fails with how the helper ended (`download helper: signal: killed`).
std::expected<FetchedImage, base::Error> FetchWithHelper(const std::string& program, const std::string& url,
                                                         const std::string& path,
                                                         std::chrono::milliseconds stall_limit, ImageHashes hashes = {},
                                                         const ProgressSink& progress = {},
                                                         process::Stopper* stop = nullptr, UnpackOptions unpack = {});

// The body of `url`, fetched by the helper at `program` as FetchWithHelper fetches an image (same
// user, sandbox, silence limit and failure texts) and held in memory. A body longer than
// `max_bytes` comes back as its first `max_bytes` + 1 bytes: the caller tells one too long by its
// size. `stop` as for FetchWithHelper.
std::expected<std::string, base::Error> FetchBodyWithHelper(const std::string& program, const std::string& url,
                                                            size_t max_bytes, std::chrono::milliseconds stall_limit,
                                                            process::Stopper* stop = nullptr);

}  // namespace agent
