// The update service: download the image, write it onto the idle slot, boot from it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/control_service.h"
#include "agent/api/os_service.h"
#include "agent/server/host.h"
#include "agent/server/image_signature.h"
#include "agent/server/layout.h"
#include "agent/server/status_hub.h"
#include "agent/server/update_control.h"
#include "base/error.h"
#include "records/slot_record.h"

namespace agent {

// Serves agent.OS (the update) and agent.Control (its cancel). Update runs on the caller's call
// thread to its end, whatever becomes of its caller; Cancel runs on a call thread of its own and
// meets the update only through the UpdateControl.
class Server : public UnimplementedOSServer, public ControlServer {
 public:
  // Updates the machine laid out as `layout` through `host`, which must outlive the server, and
  // reports each step and its progress to `status` (one of its own when none is given).
  Server(Layout layout, Host& host, bool disableReboot = false, std::shared_ptr<StatusHub> status = nullptr)
      : disableReboot(disableReboot),
        layout_(std::move(layout)),
        host_(host),
        status_(status ? std::move(status) : std::make_shared<StatusHub>()) {}

  // Downloads, checks the image digest the URL carries and, with trusted keys on the machine, the
  // image's signature (image_signature.h), installs and restarts. Returns only when a step fails,
  // or with disableReboot.
  // A call made while another runs is refused with Aborted. A cancelled update ends with status
  // Cancelled, its image removed and the boot default untouched.
  std::expected<UpdateResponse, base::Error> Update(const rpc::CallContext& context, const UpdateRequest& request) override;

  // Stops the running update (update_control.h) and answers once it has ended, or after the
  // layout's cancel patience with `stopped` false. The caller's peer credentials name it in the
  // update's status.
  std::expected<CancelResponse, base::Error> Cancel(const rpc::CallContext& context,
                                                    const CancelRequest& request) override;

  // An image URL no download would fetch, or whose image digest is malformed: logged as any
  // update is, and failed with the download's or the digest's text. It touches nothing an update
  // writes, so it is never refused because another update runs.
  std::optional<std::expected<UpdateResponse, base::Error>> AnswerUpdateAtOnce(const rpc::CallContext& context,
                                                                                const UpdateRequest& request) override;

  // Writes `image` onto whichever of `first`/`second` is not mounted as "/", makes it the boot
  // default and removes `image` once it has been written. The slot's record is removed before the
  // write and, with `record`, replaced by it (its time set) once the slot is flushed, before the
  // switch (records/slot_record.h). Within an update, a cancel stops dd and keeps the switch from
  // starting.
  std::expected<void, base::Error> install(const std::string& image, const std::string& first, const std::string& second,
                                           std::optional<records::SlotRecord> record = std::nullopt);

  // Flushes the file systems and restarts the machine (unless disableReboot).
  std::expected<void, base::Error> reboot();

  bool disableReboot = false;

 private:
  // Download, digest and signature checks, install and restart, as Update runs them once it holds
  // the update slot; the download runs under `stop`.
  std::expected<void, base::Error> UpdateSteps(const UpdateRequest& request, process::Stopper& stop);

  // Fails with the cancel's error once a cancel was accepted: the next step must not start.
  std::expected<void, base::Error> NotCancelled() const;

  // Fetches the signature beside the image at `image_url` and checks it against `keys` as far as
  // it can be without the image.
  std::expected<SignedBy, base::Error> FetchSignature(const std::string& image_url,
                                                      const std::vector<minisign::TrustedKey>& keys,
                                                      process::Stopper& stop);

  Layout layout_;
  Host& host_;
  const std::shared_ptr<StatusHub> status_;
  // The update slot, and the lock that decides between a cancel and the boot switch; thread-safe.
  UpdateControl control_;
};

}  // namespace agent
