// Reads a disk's write log in the dm-log-writes format, as QEMU's blklogwrites driver records it:
// every write the disk completed with its sector and data, and every flush, in completion order.
// Applies chosen entries onto a copy of the disk, so that a test can rebuild what a power cut at
// any moment could have left, and takes them back again.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.h"

namespace crash {

// Entry flags, as the format defines them.
constexpr uint64_t kFlushFlag = 1 << 0;
constexpr uint64_t kFuaFlag = 1 << 1;
constexpr uint64_t kDiscardFlag = 1 << 2;
constexpr uint64_t kMarkFlag = 1 << 3;

struct LogEntry {
  uint64_t sector = 0;       // where on the disk, in the log's sectors
  uint64_t sectors = 0;      // how many; 0 for a flush
  uint64_t flags = 0;
  uint64_t data_offset = 0;  // where its data lies in the log file

  bool flush() const { return (flags & kFlushFlag) != 0; }
  bool fua() const { return (flags & kFuaFlag) != 0; }
  bool discard() const { return (flags & kDiscardFlag) != 0; }
  // A write that changes the disk's contents (a discarded range reads back as zeros here).
  bool changes_disk() const { return sectors > 0 && (flags & kMarkFlag) == 0; }
};

struct WriteLog {
  uint32_t sector_size = 512;
  std::vector<LogEntry> entries;
};

// Reads the superblock and every entry's header from the log at `log_fd`; data stays in the file.
std::expected<WriteLog, base::Error> ReadWriteLog(int log_fd);

// Writes the entries at `indices`, in the order given, onto the disk image at `disk_fd`. With
// `undo_fd` >= 0, first appends to it what each entry overwrites, for Undo.
std::expected<void, base::Error> ApplyEntries(int log_fd, const WriteLog& log, std::span<const size_t> indices,
                                              int disk_fd, int undo_fd = -1);

// Puts back onto `disk_fd` everything an ApplyEntries call recorded in the file at `undo_fd`.
std::expected<void, base::Error> Undo(int undo_fd, int disk_fd);

}  // namespace crash
