#include "agent/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/server/boot_state_check.h"
#include "agent/server/commands.h"
#include "agent/server/image_fit.h"
#include "agent/server/image_digest.h"
#include "agent/server/image_signature.h"
#include "agent/server/target_guard.h"
#include "agent/server/written_bytes.h"
#include "base/error.h"
#include "base/text.h"
#include "http/redact.h"
#include "http/scheme.h"
#include "minisign/trusted_keys.h"
#include "records/slot_record.h"

namespace agent {
namespace {

// How long the restart waits, at most, for watchers to take the restarting state.
constexpr std::chrono::seconds kWatcherPatience{1};

// Removes the file when it goes out of scope; a failure to remove is ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(const std::string& path) : path_(path) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  const std::string& path_;
};

}  // namespace

std::optional<std::expected<UpdateResponse, base::Error>> Server::AnswerUpdateAtOnce(const rpc::CallContext&,
                                                                                    const UpdateRequest& request) {
  auto fetchable = http::RequireFetchableScheme(request.image_url());
  if (auto digest = WantedImageDigest(request.image_url()); fetchable && !digest) {
    fetchable = std::unexpected(std::move(digest.error()));
  }
  if (fetchable) return std::nullopt;
  host_.Log("start to update to imageURL " + http::RedactPassword(request.image_url()));
  return std::unexpected(std::move(fetchable.error()));
}

std::expected<UpdateResponse, base::Error> Server::Update(const rpc::CallContext& context, const UpdateRequest& request) {
  if (auto answered = AnswerUpdateAtOnce(context, request)) return std::move(*answered);
  const std::string masked_url = http::RedactPassword(request.image_url());
  // Two updates share the download file, both slots and the boot default: never let them overlap.
  // The context is never consulted: a caller that goes away leaves the update running.
  const std::shared_ptr<process::Stopper> stop = control_.Begin(masked_url);
  if (!stop) return base::Fail(base::StatusCode::kAborted, "update already in progress");

  host_.Log("start to update to imageURL " + masked_url);
  status_->Begin(masked_url);
  std::expected<void, base::Error> updated = UpdateSteps(request, *stop);
  // Whatever the steps said, a cancel accepted before this point decides the outcome, as its
  // caller was told. The programs have ended here, so nothing writes the image any more.
  if (std::optional<base::Error> cancelled = control_.Close()) {
    ::unlink(layout_.download_path.c_str());
    updated = std::unexpected(std::move(*cancelled));
  }
  const State::Phase phase = status_->Current().phase();
  status_->End(updated);
  control_.End(phase);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return UpdateResponse{};
}

std::expected<CancelResponse, base::Error> Server::Cancel(const rpc::CallContext& context, const CancelRequest&) {
  auto cancellation = control_.Cancel(context.peer());
  if (!cancellation) return std::unexpected(std::move(cancellation.error()));
  const UpdateControl::Cancellation& cancelled = **cancellation;
  host_.Log("update to " + cancelled.masked_url + " cancelled by " + cancelled.by + ": stopping it");
  const std::optional<State::Phase> ended =
      control_.AwaitEnd(cancelled, UpdateControl::Clock::now() + layout_.cancel_patience);
  CancelResponse response;
  response.set_image_url(base::ValidUtf8(cancelled.masked_url));
  // Still stopping: the phase it is in now.
  response.set_phase(base::ToLower(State::Phase_Name(ended.value_or(status_->Current().phase()))));
  response.set_stopped(ended.has_value());
  return response;
}

std::expected<void, base::Error> Server::NotCancelled() const {
  if (std::optional<base::Error> cancelled = control_.CancelError()) return std::unexpected(std::move(*cancelled));
  return {};
}

std::expected<void, base::Error> Server::UpdateSteps(const UpdateRequest& request, process::Stopper& stop) {
  // A pending trial means one slot has not proved itself: the update would overwrite the only
  // proven one, or the one a power cut would then leave torn and on trial.
  if (auto allowed = CheckBootStateAllowsUpdate({.grubenv = layout_.grubenv,
                                                 .mountinfo = layout_.mountinfo,
                                                 .slot_a = layout_.slot_a,
                                                 .slot_b = layout_.slot_b});
      !allowed) {
    return allowed;
  }
  // A URL the quick answer let through carries a well-formed digest or none.
  auto want = WantedImageDigest(request.image_url());
  const bool pinned = want && *want;
  // Read afresh for each update, so that a key added or removed counts without a restart.
  const minisign::TrustedKeys trusted = minisign::ReadTrustedKeys(layout_.trusted_keys);
  std::optional<SignedBy> signed_by;
  std::optional<std::string> signed_version;
  if (auto go_on = NotCancelled(); !go_on) return go_on;
  if (trusted.required) {
    // Before the image: a missing or bad signature, or an image this machine must not take,
    // costs no download.
    auto checked = FetchSignature(request.image_url(), trusted.keys, stop);
    auto fits = checked ? CheckImageFits(checked->signature.trusted_comment,
                                         {.version = request.version(), .allow_downgrade = request.allow_downgrade()},
                                         RunningVersion(layout_), layout_.compatible)
                        : std::unexpected(checked.error());
    if (!fits) {
      ::unlink(layout_.download_path.c_str());  // nor is an earlier image left for a refused update
      return std::unexpected(fits.error());
    }
    for (const std::string& line : fits->log) host_.Log(line);
    signed_by = std::move(*checked);
    signed_version = std::move(fits->metadata.version);
    if (auto go_on = NotCancelled(); !go_on) return go_on;
  } else if (!layout_.compatible.empty()) {
    host_.Log("this machine is " + base::QuoteText(layout_.compatible) +
              ", but images need no signature here: the image's machine is not checked");
  }
  // The SHA-256 always: the slot's record carries it.
  auto image = host_.Fetch(
      request.image_url(), layout_.download_path, layout_.download_stall_limit,
      {.sha256 = true, .blake2b512 = signed_by.has_value()},
      [this](const DownloadProgress& progress) { status_->Progress(progress.received, progress.total); }, &stop);
  if (!image) return std::unexpected(image.error());
  if (pinned || signed_by) {
    // The digests were computed as the bytes were written; what is left is the comparison.
    status_->Enter(State::VERIFYING);
    auto checked = pinned ? CheckImageDigest(image->sha256, **want) : std::expected<void, base::Error>();
    if (checked && signed_by) checked = CheckImageSignature(*signed_by, image->blake2b512);
    if (!checked) {
      ::unlink(image->path.c_str());  // an image that is not the one asked for is never kept
      return checked;
    }
  }
  if (signed_by) {
    host_.Log("image signed by key " + minisign::KeyIdText(signed_by->key.key.id) + " (" + signed_by->key.path +
              "), trusted comment: " + signed_by->signature.trusted_comment);
  }
  if (auto go_on = NotCancelled(); !go_on) return go_on;
  std::optional<records::SlotRecord> record;
  if (image->sha256) {
    record = records::SlotRecord{
        .version = signed_version,
        .url = http::RedactPassword(request.image_url()),
        .sha256 = digest::HexText(*image->sha256),
        .key_id = signed_by ? std::optional(minisign::KeyIdText(signed_by->key.key.id)) : std::nullopt,
        .time = ""};
  }
  if (auto installed = install(image->path, layout_.slot_a, layout_.slot_b, std::move(record)); !installed) {
    return installed;
  }
  return reboot();
}

std::expected<SignedBy, base::Error> Server::FetchSignature(const std::string& image_url,
                                                            const std::vector<minisign::TrustedKey>& keys,
                                                            process::Stopper& stop) {
  const std::string url = SignatureUrl(image_url);
  auto text = host_.FetchBody(url, kMaxSignatureBytes, layout_.download_stall_limit, &stop);
  if (!text) return std::unexpected(SignatureFetchError(http::RedactPassword(url), text.error()));
  return CheckSignatureFile(*text, keys);
}

std::expected<void, base::Error> Server::install(const std::string& image, const std::string& first,
                                                 const std::string& second, std::optional<records::SlotRecord> record) {
  // An empty image would leave the slot unwritten yet make it the boot default.
  struct stat image_status {};
  if (::stat(image.c_str(), &image_status) == 0 && image_status.st_size == 0) {
    return base::Fail("image " + image + " is empty");
  }

  auto mount_point = MountPoint(host_, first);
  if (!mount_point) return std::unexpected(mount_point.error());
  host_.Log(first + " mounted on " + *mount_point);

  const std::string& target = *mount_point == "/" ? second : first;
  host_.Log("side is " + target);
  status_->Running(target == second ? "A" : "B");

  // Held until the slot is flushed: nothing may mount or claim it while it is being written.
  auto claim = ClaimTarget(target, layout_.root);
  if (!claim) return std::unexpected(claim.error());
  if (auto go_on = NotCancelled(); !go_on) return go_on;
  const std::string entry = target == second ? "B" : "A";
  // Gone before the first byte: a slot a failed write tears never carries its old record.
  if (auto removed = records::RemoveSlotRecord(layout_.records_dir, entry); !removed) return removed;
  const auto image_size = static_cast<uint64_t>(image_status.st_size);
  status_->Enter(State::WRITING, image_size);
  // dd keeps its arguments; how far it is shows in its descriptor on the slot.
  const auto dd_progress = [this, &target](pid_t dd) {
    if (const std::optional<uint64_t> written = WrittenBytes(dd, target)) status_->Progress(*written);
  };
  const std::shared_ptr<process::Stopper> stop = control_.stopper();
  if (auto written = runCommand(host_, "dd", {"if=" + image, "of=" + target, "bs=8M"}, dd_progress, stop.get());
      !written) {
    return written;
  }
  status_->Progress(image_size);
  status_->Enter(State::FLUSHING);
  // The boot default must never reach the disk before the slot it points at.
  if (auto flushed = host_.FlushFile(target); !flushed) return flushed;
  claim->reset();
  RemoveOnExit remove_image(image);
  if (record) {
    record->time = records::Rfc3339Utc(std::chrono::system_clock::now());
    if (auto recorded = records::WriteSlotRecord(layout_.records_dir, entry, *record); !recorded) return recorded;
  }

  // The point of no return, decided against a cancel under one lock: either the cancel came first
  // and the boot default stays, or the switch starts and every later cancel is refused.
  if (auto switching = control_.StartSwitch(); !switching) return switching;
  status_->Enter(State::SWITCHING);
  auto switched = runCommand(host_, "grub2-set-default", {entry});
  if (switched) status_->Switched(entry);
  return switched;
}

std::expected<void, base::Error> Server::reboot() {
  // Past the boot switch: said before the flush, so that a watcher has the flush's time to hear it
  // before the machine restarts.
  status_->Enter(State::RESTARTING);
  host_.FlushAll();
  // The restart ends every connection at once: each watcher gets a bounded moment to take the
  // news first, so that its caller can tell a finished update from a crash.
  status_->AwaitDelivered(StatusHub::Clock::now() + kWatcherPatience);
  if (disableReboot) return {};
  host_.Log("rebooting");
  return std::unexpected(host_.Restart());
}

}  // namespace agent
