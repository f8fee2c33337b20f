// How the download helper gets the one file it writes: the daemon opens it and passes the open
// descriptor over a Unix socket pair (SCM_RIGHTS), so the helper needs no right to open, create or
// remove any file for writing.
//
// The helper asks only after the server has answered with a 2xx status, so a failed request
// leaves the file as it was. The helper sends one byte; the daemon answers once with a 4-byte
// errno, carrying the descriptor when that is 0. Once it has the file, the helper reports how far
// the download got, one packet per report (progress.h), until it exits.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "agent/fetch/progress.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

// A connected pair of close-on-exec sequenced-packet sockets, both above the standard streams:
// the daemon's end first, the helper's second. Fails with the errno.
std::expected<std::pair<base::UniqueFd, base::UniqueFd>, int> MakeImageChannel();

// Opens the download file at `path` for writing, always a new file only its creator (root) may
// read or write (0600): what was there is removed first (a file of another user, a link, a hard
// link to something else), and the file is then created exclusively, never through a symbolic
// link, so no one who held it before can write the bytes dd later reads by name. A directory at
// `path` fails with EISDIR; anything else that is not a file or a link (a FIFO, a device) is left
// alone and fails with EEXIST. Returns the descriptor or the errno of the failure.
std::expected<base::UniqueFd, int> OpenImageFile(const std::string& path);

// Whether the directory of the download file at `path` keeps others from replacing it: owned by
// this process's user, and written by no one else unless its sticky bit is set. Fails with
// "download directory <dir> is owned by uid <N>, not by the daemon's (mode <octal>)" or "download
// directory <dir> may be written by others without the sticky bit (mode <octal>)". A directory
// that cannot be examined passes: opening the file then fails with its own error.
std::expected<void, base::Error> CheckDownloadDirectory(const std::string& path);

// Opens what the helper is to write the image into: the descriptor, or the errno of the failure.
using ImageOpener = std::function<std::expected<base::UniqueFd, int>()>;

// Where the daemon's side of the conversation stands.
enum class ChannelTurn {
  kRequest,  // the helper has not asked for the file yet
  kReports,  // the file was handed over: the helper reports its progress
  kOver,     // the helper hung up or spoke out of turn, or the file could not be opened
};

// The daemon's side at kRequest: reads a request from `channel` and answers it with the
// descriptor `open` gives, or its errno; the daemon's copy of the descriptor is closed once it is
// sent.
ChannelTurn AnswerImageRequest(int channel, const ImageOpener& open);

// AnswerImageRequest with the download file itself: OpenImageFile(path).
ChannelTurn AnswerImageRequest(int channel, const std::string& path);

// The daemon's side at kReports: hands every report waiting on `channel` to `progress`. kOver
// once the helper hung up or sent anything that is not a report.
ChannelTurn HearProgress(int channel, const ProgressSink& progress);

// The helper's side: asks the daemon on `channel` for the download file. Returns the descriptor,
// or the errno the daemon's open failed with (EPIPE and the like when the daemon is gone, EPROTO
// for an answer that is not one).
std::expected<base::UniqueFd, int> RequestImageFile(int channel);

// The helper's side, once it has the file: tells the daemon `progress` without waiting. A report
// the daemon has no room for yet is dropped; a later one says more.
void ReportProgress(int channel, const DownloadProgress& progress);

}  // namespace agent
