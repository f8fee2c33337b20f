/*
 * Reads a log of disk writes into a list of entries, replays chosen entries onto a disk file, and
 * can take the replay back. ReadWriteLog comes first, since ApplyEntries needs its sector size and
 * the data offsets it worked out. When given an undo file, ApplyEntries appends the old bytes of
 * each range before changing it, and Undo later writes them back in reverse. Numbers in both files
 * are little-endian, and data moves in pieces through one buffer.
 */
#include "crash/write_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"

namespace crash {
namespace {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kVersion = 1;
// The most that is moved at once, 1 MiB. The buffers below have exactly this size, so no piece may
// be larger.
constexpr size_t kChunk = 1 << 20;

// Builds the value from the last byte down, so neither the host's byte order nor the pointer's
// alignment matters: the bytes 0, 2 and six zeros give 512.
uint64_t Little64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Each byte is widened before it is shifted, because a byte of 128 or more shifted by 24 as an int
// would reach the sign bit.
uint32_t Little32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads exactly `size` bytes at `offset`; a file that ends first is an error.
std::expected<void, base::Error> ReadAt(int fd, void* into, size_t size, uint64_t offset, const char* what) {
  auto* bytes = static_cast<unsigned char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read ") + what + ": " + base::ErrnoText(errno));
    if (n == 0) return base::Fail(std::string("read ") + what + ": the file ends early");
    // A read may return less than was asked for, so the loop goes on from where it stopped until
    // nothing is left.
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, base::Error> WriteAt(int fd, const void* from, size_t size, uint64_t offset, const char* what) {
  const auto* bytes = static_cast<const unsigned char*>(from);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would otherwise repeat forever, so it is reported as
    // EIO.
    if (n <= 0) return base::Fail(std::string("write ") + what + ": " + base::ErrnoText(n < 0 ? errno : EIO));
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Appends to the undo file what the disk holds at [offset, offset + size): offset, size, bytes.
std::expected<void, base::Error> SaveForUndo(int disk_fd, uint64_t offset, uint64_t size, int undo_fd,
                                             std::vector<unsigned char>& buffer) {
  // The header is written byte by byte in the order Little64 reads it back: an offset of 4096
  // (0x1000) is stored as 0, 16 and six zeros.
  unsigned char header[16];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(offset >> (8 * i));
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<unsigned char>(size >> (8 * i));
  // The end of the file is where the next record goes, so records lie back to back in the order of
  // the writes, which Undo depends on.
  const off_t end = ::lseek(undo_fd, 0, SEEK_END);
  if (end < 0) return base::Fail("seek undo file: " + base::ErrnoText(errno));
  uint64_t at = static_cast<uint64_t>(end);
  if (auto written = WriteAt(undo_fd, header, sizeof header, at, "undo file"); !written) return written;
  at += sizeof header;
  for (uint64_t done = 0; done < size;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
    // Beyond the disk file's end there is nothing to keep: those bytes read back as zeros.
    const ssize_t n = ::pread(disk_fd, buffer.data(), piece, static_cast<off_t>(offset + done));
    if (n < 0) return base::Fail("read disk: " + base::ErrnoText(errno));
    std::memset(buffer.data() + n, 0, piece - static_cast<size_t>(n));
    if (auto written = WriteAt(undo_fd, buffer.data(), piece, at, "undo file"); !written) return written;
    done += piece;
    at += piece;
  }
  return {};
}

}  // namespace

// Reads only the headers. Data cut off at the end of the log is therefore not noticed here, but
// when ApplyEntries reads it.
std::expected<WriteLog, base::Error> ReadWriteLog(int log_fd) {
  unsigned char super[28];
  if (auto read = ReadAt(log_fd, super, sizeof super, 0, "log superblock"); !read) return std::unexpected(read.error());
  if (Little64(super) != kMagic) return base::Fail("not a write log: bad magic");
  if (Little64(super + 8) != kVersion) return base::Fail("write log version " + std::to_string(Little64(super + 8)));
  WriteLog log;
  const uint64_t count = Little64(super + 16);
  log.sector_size = Little32(super + 24);
  // A 32-byte entry header must fit into one sector. A power of two has a single bit set, so 512 &
  // 511 is 0, while 520 & 519 is 512 and is refused. This also keeps 0 out of the division below.
  if (log.sector_size < 32 || (log.sector_size & (log.sector_size - 1)) != 0) {
    return base::Fail("write log sector size " + std::to_string(log.sector_size));
  }
  uint64_t at = log.sector_size;  // the first entry follows the superblock's sector
  // The count comes from the file, so the memory reserved up front is capped; a longer list still
  // grows as entries are read.
  log.entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1 << 20)));
  for (uint64_t index = 0; index < count; ++index) {
    unsigned char header[32];
    if (auto read = ReadAt(log_fd, header, sizeof header, at, "log entry"); !read) {
      return base::Fail("entry " + std::to_string(index) + ": " + read.error().text);
    }
    // The header takes up a whole sector, so what the entry carries begins one sector after it.
    LogEntry entry{Little64(header), Little64(header + 8), Little64(header + 16), at + log.sector_size};
    const uint64_t data_length = Little64(header + 24);
    // A write carries its sectors' data; a discard none; a mark carries its text instead.
    uint64_t carried = entry.discard() || (entry.flags & kMarkFlag) ? 0 : entry.sectors * log.sector_size;
    if (data_length > 0) carried = data_length;
    // Rounds up to whole sectors, because the next header starts on a sector boundary: with
    // 512-byte sectors, 20 carried bytes take (20 + 511) / 512 = 1 sector, and 0 bytes take none.
    at = entry.data_offset + (carried + log.sector_size - 1) / log.sector_size * log.sector_size;
    log.entries.push_back(entry);
  }
  return log;
}

// Applies the entries in the order of `indices`, so where two overlap the later one wins. A
// failure stops the replay and leaves the earlier entries applied. A negative `undo_fd` means that
// nothing is saved.
std::expected<void, base::Error> ApplyEntries(int log_fd, const WriteLog& log, std::span<const size_t> indices,
                                              int disk_fd, int undo_fd) {
  std::vector<unsigned char> buffer(kChunk);
  for (const size_t index : indices) {
    if (index >= log.entries.size()) return base::Fail("no entry " + std::to_string(index));
    const LogEntry& entry = log.entries[index];
    if (!entry.changes_disk()) continue;
    const uint64_t offset = entry.sector * log.sector_size;
    const uint64_t size = entry.sectors * log.sector_size;
    // The old bytes must be saved before the loop below overwrites them. The whole record is
    // written by then, so the same buffer can be used again for the new data.
    if (undo_fd >= 0) {
      if (auto saved = SaveForUndo(disk_fd, offset, size, undo_fd, buffer); !saved) return saved;
    }
    for (uint64_t done = 0; done < size;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
      // A discard has no data in the log, so its range is filled with zeros instead.
      if (entry.discard()) {
        std::memset(buffer.data(), 0, piece);
      } else if (auto read = ReadAt(log_fd, buffer.data(), piece, entry.data_offset + done, "log data"); !read) {
        return base::Fail("entry " + std::to_string(index) + ": " + read.error().text);
      }
      if (auto written = WriteAt(disk_fd, buffer.data(), piece, offset + done, "disk"); !written) return written;
      done += piece;
    }
  }
  return {};
}

// Puts back the saved bytes and leaves the undo file as it is, so running it again after a failure
// ends with the same contents.
std::expected<void, base::Error> Undo(int undo_fd, int disk_fd) {
  // Records are taken back last first, so that a range written twice ends as it was before both.
  struct Record { uint64_t offset, size, data_at; };
  std::vector<Record> records;
  const off_t end = ::lseek(undo_fd, 0, SEEK_END);
  if (end < 0) return base::Fail("seek undo file: " + base::ErrnoText(errno));
  // The size of a record stands only in its header, so the file has to be walked forwards once
  // before it can be taken backwards. A first record of 512 bytes has its data at 16 and the next
  // header at 528.
  for (uint64_t at = 0; at < static_cast<uint64_t>(end);) {
    unsigned char header[16];
    if (auto read = ReadAt(undo_fd, header, sizeof header, at, "undo file"); !read) return read;
    records.push_back({Little64(header), Little64(header + 8), at + sizeof header});
    at += sizeof header + records.back().size;
  }
  std::vector<unsigned char> buffer(kChunk);
  // If a range went from A to B to C, the records hold A and then B; taken in reverse, B is
  // written first and A last.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    for (uint64_t done = 0; done < record->size;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, record->size - done));
      if (auto read = ReadAt(undo_fd, buffer.data(), piece, record->data_at + done, "undo file"); !read) return read;
      if (auto written = WriteAt(disk_fd, buffer.data(), piece, record->offset + done, "disk"); !written) {
        return written;
      }
      done += piece;
    }
  }
  return {};
}

}  // namespace crash
