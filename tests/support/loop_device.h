// A loop device that a test makes over a file of its own and removes again: a real block device to
// mount or claim, never one of the machine's own disks.
#pragma once

#include <string>

class LoopDevice {
 public:
  // Attaches `backing_file` to a free loop device; check error() before use.
  explicit LoopDevice(const std::string& backing_file);
  // Detaches the device.
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // "/dev/loopN", or empty when none could be attached.
  const std::string& path() const { return path_; }
  // Why none could be attached (losetup's words); empty once attached.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};
