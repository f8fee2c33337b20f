/*
 * Works out which configured slot the running system is mounted from. ReadRunningSlot reads the
 * whole mount table, FindRootMount reduces it to one device number and source, and MatchSlot tries
 * these on slot A and then slot B. Nothing is kept between calls, so each one sees the mount table
 * and the device links as they are at that moment.
 */
#include "bootenv/slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace bootenv {
namespace {

// "MAJ:MIN" as a device number; nothing when it is not two decimal numbers.
std::optional<dev_t> ParseDeviceNumber(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_number = 0, minor_number = 0;
  const char* end = text.data() + text.size();
  const auto first = std::from_chars(text.data(), text.data() + colon, major_number);
  const auto second = std::from_chars(text.data() + colon + 1, end, minor_number);
  // from_chars stops without an error at the first character it cannot use, so the end positions
  // are checked as well: "8:2x" yields 2 but stops at the x, and is refused.
  if (first.ec != std::errc() || first.ptr != text.data() + colon || second.ec != std::errc() || second.ptr != end) {
    return std::nullopt;
  }
  return makedev(major_number, minor_number);
}

// The slot `root` is mounted from, when the mount table tells: by the device number the kernel
// shows, or, for a file system with an anonymous number, by the block device its source resolves
// to; by the source's spelling only for a slot that cannot be examined.
std::optional<RunningSlot> MatchSlot(const RootMount& root, const MachinePaths& machine) {
  const std::pair<const char*, const std::string*> slots[] = {{"A", &machine.slot_a}, {"B", &machine.slot_b}};
  // The source is looked up only for major number 0. It must start with a slash, since stat would
  // take a bare name as relative to the working directory.
  const std::optional<dev_t> source =
      major(root.device) == 0 && root.source.starts_with('/') ? BlockDeviceNumber(root.source) : std::nullopt;
  for (const auto& [entry, device] : slots) {
    const auto number = BlockDeviceNumber(*device);
    // A root at 0:33 whose source resolves to 8:2 matches a slot numbered 8:2 through the second
    // comparison. Once a slot has a number its spelling is not consulted, so a root at 254:0 shown
    // under that slot's name does not match.
    const bool found = number ? *number == root.device || (source && *number == *source) : root.source == *device;
    if (found) return RunningSlot{.entry = entry, .device = *device};
  }
  return std::nullopt;
}

}  // namespace

std::string SlotDevice(std::string_view entry, const MachinePaths& machine) {
  if (entry == "A") return machine.slot_a;
  if (entry == "B") return machine.slot_b;
  return {};
}

std::optional<dev_t> BlockDeviceNumber(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node.
  return status.st_rdev;
}

std::expected<std::string, base::Error> ResolveDevice(const std::string& device) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(device.c_str(), nullptr), &std::free);
  if (!resolved) return base::Fail(device + " does not resolve: " + base::ErrnoText(errno));
  return std::string(resolved.get());
}

std::string OtherEntry(std::string_view entry) {
  if (entry == "A") return "B";
  if (entry == "B") return "A";
  return {};
}

std::expected<RootMount, base::Error> FindRootMount(std::string_view mountinfo) {
  // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
  std::optional<RootMount> found;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, parent, numbers, root, mount_point;
    if (!(words >> id >> parent >> numbers >> root >> mount_point) || mount_point != "/") continue;
    const auto device = ParseDeviceNumber(numbers);
    if (!device) continue;
    std::string word;
    // Skips the mount options and however many optional fields follow, up to the lone "-". If
    // there is none, the words run out and the source stays empty.
    while (words >> word && word != "-") {
    }
    std::string type, source;
    words >> type >> source;
    // Overwrites an earlier match, because a later mount at / covers the ones before it.
    found = RootMount{.device = *device, .source = source};
  }
  if (!found) return base::Fail("no file system is mounted at /");
  return *found;
}

std::expected<RunningSlot, base::Error> ReadRunningSlot(const MachinePaths& machine) {
  base::UniqueFd fd(::open(machine.mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErrorText("open", machine.mountinfo, errno));
  std::string text;
  if (auto read = base::ReadAll(fd.get(), text); !read) {
    return base::Fail(base::PathErrorText("read", machine.mountinfo, read.error()));
  }
  auto root = FindRootMount(text);
  if (!root) return std::unexpected(root.error());
  if (auto slot = MatchSlot(*root, machine)) return std::move(*slot);
  const std::string number = std::to_string(major(root->device)) + ":" + std::to_string(minor(root->device));
  // Here the slots were searched for by the source, so the message gives both the source and the
  // number that belongs to no disk.
  if (major(root->device) == 0) {
    return base::Fail("/ is on " + (root->source.empty() ? std::string("no device") : root->source) +
                      " (device " + number + ", which belongs to no disk), not found as slot A (" + machine.slot_a +
                      ") or slot B (" + machine.slot_b + ")");
  }
  // Without a source the number is shown instead, as in "device 254:0".
  const std::string shown = !root->source.empty() ? root->source : "device " + number;
  return base::Fail("/ is on " + shown + ", not on slot A (" + machine.slot_a + ") or slot B (" + machine.slot_b + ")");
}

}  // namespace bootenv
