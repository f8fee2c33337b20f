// What the daemon wrote into each slot, kept on the one file system both slots share
// (/persist/tessald), so that it outlives either slot: the version (of a signed image that names
// one), the URL with its password masked, the SHA-256 of the bytes written, the signing key's id,
// and when.
//
// One file per slot, "<dir>/slot-A" and "<dir>/slot-B", of key=value lines:
//   tessald slot record 1
//   version=2.4.1                 only for a signed image that names its version
//   url=https://h/rootfs.img
//   sha256=<64 lower-case hexadecimal digits>
//   key_id=DC5CB18D9D0970F8       only for a signed image
//   time=2026-12-18T10:20:00Z     RFC 3339, UTC
//   end
// A value's "%", control characters and DEL are written as "%XX". Other keys are ignored, so a
// later release may add some. The last line tells a whole record from a cut one.
//
// A record is replaced whole: written to "<dir>/slot-X.new", synced, renamed over the old one, and
// the directory synced; a power cut leaves the old record or the new one, never a mix. Before a
// slot is written its record is removed (durably), so a slot torn by a failed write carries none.
// A record that is missing reads as none, one that cannot be read or is damaged as an error the
// caller shows as "unknown": neither ever stops an update.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace records {

struct SlotRecord {
  std::optional<std::string> version;
  std::string url;     // its password masked
  std::string sha256;  // lower-case hexadecimal
  std::optional<std::string> key_id;
  std::string time;  // RFC 3339, UTC
};

// `when` as RFC 3339 in UTC, to the second ("2026-12-18T10:20:00Z").
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);

// The file of slot `entry` ("A" or "B") under `dir`.
std::string SlotRecordPath(const std::string& dir, std::string_view entry);

// The text of a record file, and back. Parsing fails with what is damaged.
std::string FormatSlotRecord(const SlotRecord& record);
std::expected<SlotRecord, base::Error> ParseSlotRecord(std::string_view text);

// Replaces slot `entry`'s record durably, making `dir` (mode 0700) when it is missing. Fails with
// "slot record: <operation> <path>: <errno text>".
std::expected<void, base::Error> WriteSlotRecord(const std::string& dir, std::string_view entry,
                                                 const SlotRecord& record);

// Removes slot `entry`'s record durably; none there is no failure. Fails as WriteSlotRecord does.
std::expected<void, base::Error> RemoveSlotRecord(const std::string& dir, std::string_view entry);

// Slot `entry`'s record; nullopt when there is none. Fails with "slot record <path>: <why>" when it
// cannot be read or is damaged.
std::expected<std::optional<SlotRecord>, base::Error> ReadSlotRecord(const std::string& dir, std::string_view entry);

}  // namespace records
