// tessald-unpack: decompresses one image for tessald. Started by the daemon as
// `tessald-unpack MAX_BYTES` with the image as served on standard input; writes the decompressed
// image on standard output, no more than MAX_BYTES of it. On failure it writes the reason on
// standard error, exactly as the daemon is to show it after its own prefix, and exits 1. See
// agent/unpack/unpacker.h for the daemon's side.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/unpack/confine.h"
#include "agent/unpack/decompress.h"
#include "agent/unpack/unpacker.h"
#include "base/io.h"

namespace {

constexpr int kUsage = 2;

int Unpack(int argc, char** argv) {
  std::uint64_t max_bytes = 0;
  const char* end = argc == 2 ? argv[1] + std::strlen(argv[1]) : nullptr;
  if (argc != 2 || std::from_chars(argv[1], end, max_bytes).ptr != end) {
    std::fprintf(stderr, "usage: tessald-unpack MAX_BYTES, with the compressed image on standard input\n");
    return kUsage;
  }
  // A daemon that stopped reading makes a write fail with EPIPE, which then ends this process.
  ::signal(SIGPIPE, SIG_IGN);
  // Made before the sandbox: a writer asks once what its descriptor is, which the filter forbids.
  base::FdWriter output(1);
  base::FdWriter errors(2);
  if (auto confined = agent::ConfineUnpacker(); !confined) {
    (void)errors.WriteAll("sandbox: " + confined.error().text);
    return agent::kUnpackFailed;
  }
  if (auto unpacked = agent::Decompress(0, output, max_bytes); !unpacked) {
    (void)errors.WriteAll(unpacked.error().text);
    return agent::kUnpackFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Straight out: nothing is left to flush, and the filter allows no call an exit handler might make.
  ::_exit(Unpack(argc, argv));
}
