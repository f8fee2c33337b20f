// The environment block's file on disk. GRUB writes it with save_env straight onto the sectors it
// found at boot, so tessald never replaces or truncates the file: an open file is rewritten in
// place with one write of the whole block, then synced. Disks write a sector whole, and the
// variables tessald keeps take about 130 bytes: where the block's other variables leave them in
// its first 512-byte sector (as in a block tessald or grub-editenv created), a power cut leaves
// the old values or the new ones.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "bootenv/env_block.h"

namespace bootenv {

// Reads the block at `path` without opening it for writing.
std::expected<EnvBlock, base::Error> ReadEnvFile(const std::string& path);

// An environment block file opened for reading and writing. Not for concurrent use.
class EnvFile {
 public:
  enum class Missing { kFail, kCreate };

  // Opens the block at `path` and reads it; a symbolic link is not followed. With kCreate a
  // missing file is first created with an empty block of GRUB's default size, synced with its
  // directory.
  static std::expected<EnvFile, base::Error> Open(const std::string& path, Missing missing);

  const std::string& path() const { return path_; }
  const EnvBlock& block() const { return block_; }

  // Writes `block` over the file's bytes with one write at offset 0 and syncs it. The file keeps
  // its size and its place on disk.
  std::expected<void, base::Error> Write(const EnvBlock& block);

 private:
  EnvFile(std::string path, base::UniqueFd fd, EnvBlock block)
      : path_(std::move(path)), fd_(std::move(fd)), block_(std::move(block)) {}

  std::string path_;
  base::UniqueFd fd_;
  EnvBlock block_;
};

}  // namespace bootenv
