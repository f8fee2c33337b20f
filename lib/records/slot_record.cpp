/*
 * Keeps one small text file per slot entry: a header line, key=value lines and a closing "end"
 * line. Writing formats the record into a temporary file, syncs it, renames it into place and
 * syncs the directory, so a reader finds the old record or the whole new one. Reading checks the
 * file's type and size before parsing, and the parser refuses text that is cut short or malformed.
 * A missing file is no error, either for reading or for removal.
 */
#include "records/slot_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "version/debian_version.h"

namespace records {
namespace {

// The parser compares the whole line, so changing this text makes existing records unreadable.
constexpr std::string_view kHeader = "tessald slot record 1";
constexpr std::string_view kEnd = "end";
// A record file larger than this is damaged.
constexpr size_t kMaxRecordBytes = 16384;

base::Error SystemError(std::string_view operation, const std::string& path, int error_number) {
  return base::Error("slot record: " + base::PathErrorText(operation, path, error_number));
}

// Control bytes, DEL and "%" become "%XX", so a newline inside a value cannot start a new line of
// the record: a newline is written as "%0A" and "%" as "%25". An "=" may stay, since the parser
// splits at the first one.
std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for control bytes
    // and give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must lie inside the value: "%4" has size 2 and is refused, while "%41" gives 4 *
    // 16 + 1 = 65, "A".
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = HexValue(value[i + 1]), low = HexValue(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "YYYY-MM-DDTHH:MM:SSZ".
bool IsRfc3339Utc(std::string_view text) {
  // A "0" in the shape stands for any digit; other characters must match exactly. Only the shape
  // is checked, not the range of month or hour.
  constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  }
  return true;
}

// Syncing a file does not cover its name; a rename or unlink is durable only once the directory
// itself is synced.
std::expected<void, base::Error> SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(SystemError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(SystemError("fsync", dir, errno));
  return {};
}

}  // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string SlotRecordPath(const std::string& dir, std::string_view entry) {
  return base::JoinPath(dir, "slot-" + std::string(entry));
}

std::string FormatSlotRecord(const SlotRecord& record) {
  std::string out = std::string(kHeader) + "\n";
  // An absent optional field is left out altogether, because an empty "key_id=" would be read back
  // as present.
  if (record.version) out += "version=" + Escape(*record.version) + "\n";
  out += "url=" + Escape(record.url) + "\n";
  out += "sha256=" + Escape(record.sha256) + "\n";
  if (record.key_id) out += "key_id=" + Escape(*record.key_id) + "\n";
  out += "time=" + Escape(record.time) + "\n";
  return out + std::string(kEnd) + "\n";
}

std::expected<SlotRecord, base::Error> ParseSlotRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) return base::Fail("larger than " + std::to_string(kMaxRecordBytes) + " bytes");
  // Keys the code does not know are collected here and then ignored. The transparent comparison
  // lets a string_view be looked up directly.
  std::map<std::string, std::string, std::less<>> values;
  bool header = false, end = false;
  size_t number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return base::Fail("the last line is cut short");
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    // Even an empty line after "end" is refused.
    if (end) return base::Fail(where + "text after \"end\"");
    if (!header) {
      if (line != kHeader) return base::Fail(where + "not \"" + std::string(kHeader) + "\"");
      header = true;
      continue;
    }
    if (line == kEnd) {
      end = true;
      continue;
    }
    // Only the first "=" separates, so a url containing "?a=b" keeps its own.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return base::Fail(where + "no \"=\"");
    auto value = Unescape(line.substr(equals + 1));
    if (!value) return base::Fail(where + "a \"%\" not followed by two hexadecimal digits");
    // emplace leaves an existing key untouched and reports false, which is how a duplicate is
    // noticed.
    if (!values.emplace(std::string(line.substr(0, equals)), std::move(*value)).second) {
      return base::Fail(where + "a second " + base::QuoteText(line.substr(0, equals)));
    }
  }
  if (!header) return base::Fail("empty");
  if (!end) return base::Fail("no \"end\" line: the record is cut short");
  SlotRecord record;
  const auto take = [&values](std::string_view key) -> std::optional<std::string> {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  // Has to come before the dereferences below. An empty value counts as present here; the format
  // checks further down judge sha256 and time.
  for (const char* key : {"url", "sha256", "time"}) {
    if (!take(key)) return base::Fail(std::string("no ") + key + "=");
  }
  record.url = *take("url");
  record.sha256 = *take("sha256");
  record.time = *take("time");
  record.version = take("version");
  record.key_id = take("key_id");
  if (!IsSha256Hex(record.sha256)) return base::Fail("sha256= is not 64 lower-case hexadecimal digits");
  if (!IsRfc3339Utc(record.time)) return base::Fail("time= is not an RFC 3339 time in UTC");
  if (record.version) {
    if (auto valid = version::CheckDebianVersion(*record.version); !valid) return std::unexpected(valid.error());
  }
  return record;
}

std::expected<void, base::Error> WriteSlotRecord(const std::string& dir, std::string_view entry,
                                                 const SlotRecord& record) {
  // Creates only the last directory of the path, so its parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SystemError("mkdir", dir, errno));
  const std::string path = SlotRecordPath(dir, entry);
  // Being in the same directory lets rename replace the record in one step. The name is fixed per
  // entry, so a leftover from an interrupted write is truncated and reused.
  const std::string temporary = path + ".new";
  {
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(SystemError("open", temporary, errno));
    if (auto written = base::WriteAll(fd.get(), FormatSlotRecord(record)); !written) {
      return std::unexpected(SystemError("write", temporary, written.error()));
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) return std::unexpected(SystemError("fsync", temporary, errno));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(SystemError("rename", temporary, errno));
  // An error from here does not mean the old record is still there: the rename has already
  // happened.
  return SyncDirectory(dir);
}

std::expected<void, base::Error> RemoveSlotRecord(const std::string& dir, std::string_view entry) {
  const std::string path = SlotRecordPath(dir, entry);
  if (::unlink(path.c_str()) != 0) {
    // Already gone is what the caller wanted, so repeating a removal succeeds.
    if (errno == ENOENT) return {};
    return std::unexpected(SystemError("remove", path, errno));
  }
  return SyncDirectory(dir);
}

std::expected<std::optional<SlotRecord>, base::Error> ReadSlotRecord(const std::string& dir, std::string_view entry) {
  const std::string path = SlotRecordPath(dir, entry);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the file type
  // check then refuses. O_NOFOLLOW makes a symbolic link as the last component an error.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // A success holding no record, so callers can tell "none written" from a record that cannot be
    // read.
    if (errno == ENOENT) return std::nullopt;
    return base::Fail("slot record " + path + ": " + base::ErrnoText(errno));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return base::Fail("slot record " + path + ": " + base::ErrnoText(errno));
  if (!S_ISREG(status.st_mode)) return base::Fail("slot record " + path + ": not a regular file");
  // Refuses a large file before it is read into memory; the parser applies the same limit to the
  // text actually read.
  if (static_cast<uint64_t>(status.st_size) > kMaxRecordBytes) {
    return base::Fail("slot record " + path + ": larger than " + std::to_string(kMaxRecordBytes) + " bytes");
  }
  std::string text;
  if (auto read = base::ReadAll(fd.get(), text); !read) {
    return base::Fail("slot record " + path + ": " + base::ErrnoText(read.error()));
  }
  auto record = ParseSlotRecord(text);
  if (!record) return base::Fail("slot record " + path + ": " + record.error().text);
  return std::optional<SlotRecord>(std::move(*record));
}

}  // namespace records
