/*
 * Decides whether a signed image may be installed. RunningVersion goes from the boot environment
 * to the running slot's entry, and from there to that slot's record and its version.
 * CheckImageFits takes such a result, parses the signed comment, then checks machine, requested
 * version and downgrade in that order, returning at the first refusal or the first reason to go
 * ahead. Each way it succeeds leaves one line in Fit::log.
 */
#include "agent/server/image_fit.h"

#include "base/text.h"
#include "bootenv/slots.h"
#include "records/slot_record.h"
#include "version/debian_version.h"

namespace agent {

std::expected<std::optional<std::string>, base::Error> RunningVersion(const Layout& layout) {
  auto running = bootenv::ReadRunningSlot({.grubenv = layout.grubenv,
                                           .mountinfo = layout.mountinfo,
                                           .slot_a = layout.slot_a,
                                           .slot_b = layout.slot_b,
                                           .trusted_keys = layout.trusted_keys});
  if (!running) return base::Fail("the running slot is unknown: " + running.error().text);
  auto record = records::ReadSlotRecord(layout.records_dir, running->entry);
  if (!record) return std::unexpected(record.error());
  // The outer result says whether the lookup worked, the inner one whether it found a record. A
  // record without a version is no error: its nullopt is passed on below.
  if (!*record) return base::Fail("slot " + running->entry + " has no record");
  return (*record)->version;
}

std::expected<Fit, base::Error> CheckImageFits(const std::string& comment, const FitRequest& request,
                                               const std::expected<std::optional<std::string>, base::Error>& running,
                                               const std::string& machine_compatible) {
  auto metadata = ParseImageMetadata(comment);
  if (!metadata) return std::unexpected(metadata.error());
  Fit fit{.metadata = std::move(*metadata), .log = {}};
  // Refers into fit, since metadata was moved from on the line above.
  const std::optional<std::string>& image = fit.metadata.version;

  // This comes before the version checks because an image without a version returns early below
  // and would otherwise skip it. An empty machine name turns the check off.
  if (!machine_compatible.empty()) {
    if (!fit.metadata.compatible) {
      return base::Fail("image is for no named machine (its signature has no compatible=), this machine is " +
                        base::QuoteText(machine_compatible));
    }
    if (*fit.metadata.compatible != machine_compatible) {
      return base::Fail("image is for " + base::QuoteText(*fit.metadata.compatible) + ", this machine is " +
                        base::QuoteText(machine_compatible));
    }
  }

  if (!image) {
    fit.log.push_back(request.version.empty()
                          ? "the image's signature names no version: installed without a downgrade check"
                          : "the image's signature names no version: installed without checking the version asked "
                            "for (" + base::PrintableText(request.version) + ") or a downgrade");
    return fit;
  }
  // Equality goes by Debian rules, so a request for 0:2.5.0 matches a signed 2.5.0. The requested
  // text is escaped in the message because it may hold characters such as a newline.
  if (!request.version.empty() && version::CompareDebianVersions(*image, request.version) != 0) {
    return base::Fail("image signature: the image is version " + *image + ", but version " +
                      base::PrintableText(request.version) + " was asked for");
  }
  // Not knowing the running version stops the comparison, not the update; the cause goes into the
  // log line instead.
  if (!running) {
    fit.log.push_back("image version " + *image + "; " + running.error().text +
                      ": installed without a downgrade check");
    return fit;
  }
  if (!*running) {
    fit.log.push_back("image version " + *image +
                      "; the running slot's image had no version: installed without a downgrade check");
    return fit;
  }
  const std::string& current = **running;
  if (version::CompareDebianVersions(*image, current) >= 0) {
    fit.log.push_back("image version " + *image + ", running version " + current);
    return fit;
  }
  // Allowed only for the very version the caller named: an allowance never covers whatever
  // older release a server chooses to send.
  if (request.allow_downgrade && !request.version.empty()) {
    // A named version has already compared equal to the image's, so the allowance covers just this
    // release: with 2.2.0 named, an image at 2.3.0 was refused above.
    fit.log.push_back("downgrade from the running version " + current + " to " + *image +
                      " allowed for this update, as its caller asked");
    return fit;
  }
  return base::Fail("image version " + *image + " is older than the running version " + current +
                    " (to install it all the same, ask for it once: tessalctl update URL --version " + *image +
                    " --allow-downgrade)");
}

}  // namespace agent
