/*
 * Runs losetup to attach the file and, on destruction, to detach it. path_ is set only after a
 * successful run that printed a /dev/loop name, so a failed attach leaves nothing to detach.
 */
#include "support/loop_device.h"

#include "base/text.h"
#include "process/run.h"

LoopDevice::LoopDevice(const std::string& backing_file) {
  process::Outcome attached = process::Run("losetup", {"--find", "--show", backing_file});
  const std::string answer(base::Trim(attached.output));
  if (attached.failure || !answer.starts_with("/dev/loop")) {
    error_ = answer + (attached.failure ? " (" + attached.failure->text + ")" : "");
    return;
  }
  path_ = answer;
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) (void)process::Run("losetup", {"--detach", path_});
}
