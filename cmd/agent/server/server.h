// The update service: download the image, write it onto the idle slot, boot from it.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "api/os_service.h"
#include "base/error.h"
#include "host.h"
#include "machine.h"

namespace agent {

class Server : public UnimplementedOSServer {
 public:
  // Updates the machine laid out as `machine` through `host`, which must outlive the server.
  Server(Machine machine, Host& host, bool disableReboot = false)
      : disableReboot(disableReboot), machine_(std::move(machine)), host_(host) {}

  // Downloads, installs and restarts. Returns only when a step fails, or with disableReboot.
  // A call made while another runs is refused with Aborted.
  std::expected<UpdateResponse, Error> Update(const rpc::CallContext& context, const UpdateRequest& request) override;

  // Writes `image` onto whichever of `first`/`second` is not mounted as "/", makes it the boot
  // default and removes `image` once it has been written.
  std::expected<void, Error> install(const std::string& image, const std::string& first, const std::string& second);

  // Flushes the file systems and restarts the machine (unless disableReboot).
  std::expected<void, Error> reboot();

  bool disableReboot = false;

 private:
  Machine machine_;
  Host& host_;
  std::atomic<bool> updating_{false};
};

}  // namespace agent
