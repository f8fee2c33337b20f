#include "bootenv/slots.h"

#include <fcntl.h>

#include <cerrno>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace bootenv {

std::string SlotDevice(std::string_view entry) {
  if (entry == "A") return "/dev/sda2";
  if (entry == "B") return "/dev/sda3";
  return {};
}

std::expected<std::string, base::Error> RootDevice(std::string_view mountinfo) {
  // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
  std::string device;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, parent, numbers, root, mount_point;
    if (!(words >> id >> parent >> numbers >> root >> mount_point) || mount_point != "/") continue;
    std::string word;
    while (words >> word && word != "-") {
    }
    std::string type, source;
    if (words >> type >> source) device = source;
  }
  if (device.empty()) return base::Fail("no file system is mounted at /");
  return device;
}

std::expected<RunningSlot, base::Error> ReadRunningSlot(const std::string& mountinfo_path) {
  base::UniqueFd fd(::open(mountinfo_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErrorText("open", mountinfo_path, errno));
  std::string text;
  if (auto read = base::ReadAll(fd.get(), text); !read) {
    return base::Fail(base::PathErrorText("read", mountinfo_path, read.error()));
  }
  auto device = RootDevice(text);
  if (!device) return std::unexpected(device.error());
  for (const char* entry : {"A", "B"}) {
    if (*device == SlotDevice(entry)) return RunningSlot{.entry = entry, .device = *device};
  }
  return base::Fail("/ is on " + *device + ", not on slot A (/dev/sda2) or slot B (/dev/sda3)");
}

}  // namespace bootenv
