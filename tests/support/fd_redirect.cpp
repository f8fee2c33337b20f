/*
 * Swaps descriptors with dup and dup2, and builds the capture of standard error on top of that
 * with a temporary file. The file has no name left by the time it is used, so it lives only as
 * long as its descriptors.
 */
#include "support/fd_redirect.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

// A file that is gone from the directory at once, so nothing is left behind however the test ends.
base::UniqueFd UnnamedTempFile() {
  // mkostemp fills in the X's in place, so afterwards this string names the file to unlink.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessald-stderr-XXXXXX").string();
  base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) {
    std::perror("test support: mkostemp");
    std::abort();
  }
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

ScopedRedirect::ScopedRedirect(int replacement, int target) : target_(target), saved_(::dup(target)) {
  ::dup2(replacement, target);
}

void ScopedRedirect::Restore() {
  if (!saved_) return;
  ::dup2(saved_.get(), target_);
  saved_.reset();
}

StderrCapture::StderrCapture() : file_(UnnamedTempFile()), redirect_(file_.get(), 2) {}

std::string StderrCapture::Stop() {
  // Comes first, so nothing written to descriptor 2 from here on lands in the file being read.
  redirect_.Restore();
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    // Reads from an explicit offset because the shared file position stands at the end of what was
    // written.
    const ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, offset);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}
