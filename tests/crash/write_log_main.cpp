// write-log: lists a disk write log and rebuilds disk states from it.
//   write-log list LOG                     one line per entry: index, kind, sector, sectors, and
//                                          where its data lies in LOG
//   write-log apply LOG DISK ENTRIES [UNDO] writes the entries (e.g. 0-99,120,130-140) onto DISK
//                                          in that order; with UNDO, records what they overwrite
//   write-log undo DISK UNDO               puts back what an apply recorded
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "crash/write_log.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "write-log: %s\n", text.c_str());
  return 1;
}

base::UniqueFd Open(const char* path, int flags) { return base::UniqueFd(::open(path, flags | O_CLOEXEC, 0600)); }

// "0-99,120" as the indices 0..99 and 120, in that order; empty on a malformed list.
std::vector<size_t> ParseEntries(const std::string& text) {
  std::vector<size_t> indices;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const unsigned long long first = std::strtoull(item.c_str(), &end, 10);
    unsigned long long last = first;
    if (end == item.c_str()) return {};
    if (*end == '-') {
      const char* from = end + 1;
      last = std::strtoull(from, &end, 10);
      if (end == from || last < first) return {};
    }
    if (*end != '\0') return {};
    for (unsigned long long index = first; index <= last; ++index) indices.push_back(static_cast<size_t>(index));
    start = comma + 1;
  }
  return indices;
}

const char* Kind(const crash::LogEntry& entry) {
  if (entry.flags & crash::kMarkFlag) return "mark";
  if (entry.discard()) return "discard";
  if (entry.flush() && entry.sectors == 0) return "flush";
  if (entry.fua()) return "fua";
  return "write";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "undo" && argc == 4) {
    base::UniqueFd disk = Open(argv[2], O_WRONLY);
    base::UniqueFd undo = Open(argv[3], O_RDONLY);
    if (!disk || !undo) return Fail(base::ErrnoText(errno));
    auto undone = crash::Undo(undo.get(), disk.get());
    return undone ? 0 : Fail(undone.error().text);
  }
  if ((command != "list" || argc != 3) && (command != "apply" || (argc != 5 && argc != 6))) {
    std::fprintf(stderr, "usage: write-log list LOG | apply LOG DISK ENTRIES [UNDO] | undo DISK UNDO\n");
    return 2;
  }
  base::UniqueFd log_file = Open(argv[2], O_RDONLY);
  if (!log_file) return Fail(base::PathErrorText("open", argv[2], errno));
  auto log = crash::ReadWriteLog(log_file.get());
  if (!log) return Fail(log.error().text);
  if (command == "list") {
    for (size_t index = 0; index < log->entries.size(); ++index) {
      const crash::LogEntry& entry = log->entries[index];
      std::printf("%zu %s %llu %llu %llu\n", index, Kind(entry), static_cast<unsigned long long>(entry.sector),
                  static_cast<unsigned long long>(entry.sectors), static_cast<unsigned long long>(entry.data_offset));
    }
    return 0;
  }
  const std::vector<size_t> indices = ParseEntries(argv[4]);
  if (indices.empty()) return Fail(std::string("bad entry list: ") + argv[4]);
  base::UniqueFd disk = Open(argv[3], O_RDWR);
  if (!disk) return Fail(base::PathErrorText("open", argv[3], errno));
  base::UniqueFd undo;
  if (argc == 6) {
    undo = Open(argv[5], O_RDWR | O_CREAT | O_TRUNC);
    if (!undo) return Fail(base::PathErrorText("open", argv[5], errno));
  }
  auto applied = crash::ApplyEntries(log_file.get(), *log, indices, disk.get(), undo.get());
  return applied ? 0 : Fail(applied.error().text);
}
