#include "agent/fetch/image_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace agent {
namespace {

constexpr char kRequest = 'o';

// Sends `error`, with `fd` attached when it is a descriptor.
bool SendAnswer(int channel, int error, int fd) {
  iovec payload{&error, sizeof error};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == sizeof error;
}

// `fd` moved above the standard streams, so that setting up a child's 0, 1 and 2 cannot overwrite it.
std::expected<base::UniqueFd, int> AboveStandardStreams(int fd) {
  base::UniqueFd owned(fd);
  if (fd > 2) return owned;
  base::UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!moved) return std::unexpected(errno);
  return moved;
}

}  // namespace

std::expected<std::pair<base::UniqueFd, base::UniqueFd>, int> MakeImageChannel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(errno);
  auto daemon_end = AboveStandardStreams(ends[0]);
  auto helper_end = AboveStandardStreams(ends[1]);
  if (!daemon_end) return std::unexpected(daemon_end.error());
  if (!helper_end) return std::unexpected(helper_end.error());
  return std::pair{std::move(*daemon_end), std::move(*helper_end)};
}

std::expected<base::UniqueFd, int> OpenImageFile(const std::string& path) {
  // Truncating a file that is there keeps its owner and mode: whoever made it could rewrite it
  // after the digest's verdict and before dd reads it. Only a new file is root's alone.
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0) {
    if (S_ISDIR(there.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return std::unexpected(EEXIST);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
  // O_EXCL fails on anything created in between, and never follows a link planted at `path`.
  base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return std::unexpected(errno);
  return file;
}

std::expected<void, base::Error> CheckDownloadDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  if (status.st_uid != ::geteuid()) {
    return base::Fail("download directory " + dir + " is owned by uid " + std::to_string(status.st_uid) +
                      ", not by the daemon's (mode " + mode + ")");
  }
  // Without the sticky bit, whoever may write the directory may replace the file in it.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return base::Fail("download directory " + dir + " may be written by others without the sticky bit (mode " +
                      mode + ")");
  }
  return {};
}

ChannelTurn AnswerImageRequest(int channel, const ImageOpener& open) {
  // No control buffer: a descriptor the helper might send along is discarded by the kernel.
  // MSG_TRUNC gives a longer packet's whole length, so only the one byte is taken for a request.
  char request = 0;
  ssize_t received;
  do {
    received = ::recv(channel, &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  if (received < 0 && errno == EAGAIN) return ChannelTurn::kRequest;
  if (received != 1 || request != kRequest) return ChannelTurn::kOver;
  auto file = open();
  const bool sent = SendAnswer(channel, file ? 0 : file.error(), file ? file->get() : -1);
  return sent && file ? ChannelTurn::kReports : ChannelTurn::kOver;
}

ChannelTurn HearProgress(int channel, const ProgressSink& progress) {
  while (true) {
    // Far longer than any report; MSG_TRUNC tells a longer packet by its whole length.
    char report[64];
    const ssize_t received = ::recv(channel, report, sizeof report, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == EAGAIN) return ChannelTurn::kReports;
    // 0: the helper hung up (it never sends an empty packet).
    if (received <= 0 || static_cast<size_t>(received) > sizeof report) return ChannelTurn::kOver;
    const std::optional<DownloadProgress> heard = ParseProgressText({report, static_cast<size_t>(received)});
    if (!heard) return ChannelTurn::kOver;
    if (progress) progress(*heard);
  }
}

ChannelTurn AnswerImageRequest(int channel, const std::string& path) {
  return AnswerImageRequest(channel, [&path] { return OpenImageFile(path); });
}

std::expected<base::UniqueFd, int> RequestImageFile(int channel) {
  const char request = kRequest;
  ssize_t sent;
  do {
    sent = ::send(channel, &request, sizeof request, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) return std::unexpected(sent < 0 ? errno : EPROTO);

  int error = 0;
  iovec payload{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    received = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::unexpected(errno);

  base::UniqueFd file;
  if (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_level == SOL_SOCKET &&
                                                 header->cmsg_type == SCM_RIGHTS &&
                                                 header->cmsg_len == CMSG_LEN(sizeof(int))) {
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    file.reset(fd);
  }
  if (received != sizeof error || (message.msg_flags & MSG_CTRUNC) != 0) return std::unexpected(EPROTO);
  if (error != 0) return std::unexpected(error);
  if (!file) return std::unexpected(EPROTO);
  return file;
}

void ReportProgress(int channel, const DownloadProgress& progress) {
  const std::string text = ProgressText(progress);
  ssize_t sent;
  do {
    sent = ::send(channel, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

}  // namespace agent
