// The environment block's file on disk. GRUB writes it with save_env straight onto the sectors it
// found at boot, so tessald never replaces or truncates the file: an open file is rewritten in
// place with one write of the whole block, then synced. Disks write a sector whole, not a block:
// the boot state is laid out first (state_layout.h), and a write that a power cut could tear into
// a third state is refused. Writers take a lock on the file, so that no two of them (the boot
// default switch, the blessing) undo each other's change.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "bootenv/env_block.h"

namespace bootenv {

// A block as read: its bytes and what they hold.
struct EnvSnapshot {
  std::string bytes;
  EnvBlock block;
};

// Reads the block at `path` without opening it for writing or waiting for anything (a FIFO there
// is refused at once, as anything that is not a regular file is).
std::expected<EnvSnapshot, base::Error> ReadEnvSnapshot(const std::string& path);
std::expected<EnvBlock, base::Error> ReadEnvFile(const std::string& path);

// The bytes that writing `block` over the block file at `path`, whose bytes are now `before`,
// puts there. Fails when the boot state does not fit, or when a power cut during the write could
// leave a boot state that is neither the old one nor the new one.
std::expected<std::string, base::Error> PlanWrite(const std::string& path, std::string_view before,
                                                  const EnvBlock& block);

// Whether the file at `path` was last changed before this boot started; false when unknown.
bool WrittenBeforeThisBoot(const std::string& path);

// An environment block file opened for reading and writing. Not for concurrent use.
class EnvFile {
 public:
  enum class Missing { kFail, kCreate };

  // Opens the block at `path`, takes the writers' lock (waiting a few seconds at most for
  // another writer) and reads it; a symbolic link is not followed. With kCreate a missing file is
  // first created with an empty block of GRUB's default size, synced with its directory. The lock
  // lasts as long as the object.
  static std::expected<EnvFile, base::Error> Open(const std::string& path, Missing missing);

  const std::string& path() const { return path_; }
  const EnvBlock& block() const { return block_; }

  // Writes `block` over the file's bytes with one write at offset 0 and syncs it, unless the bytes
  // stay the same or PlanWrite refuses them. The file keeps its size and its place on disk.
  std::expected<void, base::Error> Write(const EnvBlock& block);

 private:
  EnvFile(std::string path, base::UniqueFd fd, std::string bytes, EnvBlock block)
      : path_(std::move(path)), fd_(std::move(fd)), bytes_(std::move(bytes)), block_(std::move(block)) {}

  std::string path_;
  base::UniqueFd fd_;
  std::string bytes_;
  EnvBlock block_;
};

}  // namespace bootenv
