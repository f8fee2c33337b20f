// Whether a signed image may go onto this machine, judged from what its signature carries
// (image_metadata.h) before anything is downloaded or written:
//   made for this machine   with a kind set for the machine (tessald.conf's compatible), the
//                           image's signed compatible= must be that name;
//   the version asked for   a version in the request and one in the signature must be equal as
//                           Debian versions ("0:2.4.1" equals "2.4.1"), so a server cannot swap
//                           in another release the key signed;
//   no downgrade            an image older than the running slot's recorded version is refused,
//                           unless the request allows a downgrade and names the very version;
//                           equal versions reinstall.
// An unversioned image, or a running slot with no readable record, goes ahead without the
// downgrade check, and the log says so.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/image_metadata.h"
#include "agent/server/layout.h"
#include "base/error.h"

namespace agent {

// The running slot's recorded version: nullopt for an image recorded without one; an error, said
// in the log, when the running slot, or its record, cannot be told (none, unreadable, damaged).
std::expected<std::optional<std::string>, base::Error> RunningVersion(const Layout& layout);

struct FitRequest {
  std::string version;  // the version asked for; empty: any
  bool allow_downgrade = false;
};

struct Fit {
  ImageMetadata metadata;
  std::vector<std::string> log;  // what the update logs of the decision
};

// Judges the image whose signed trusted comment is `comment`. Fails with the comment's own
// refusal (ParseImageMetadata), or
//   image is for "<name>", this machine is "<name>"
//   image is for no named machine (its signature has no compatible=), this machine is "<name>"
//   image signature: the image is version <v>, but version <asked> was asked for
//   image version <v> is older than the running version <running> (to install it all the same,
//     ask for it once: tessalctl update URL --version <v> --allow-downgrade)
std::expected<Fit, base::Error> CheckImageFits(const std::string& comment, const FitRequest& request,
                                               const std::expected<std::optional<std::string>, base::Error>& running,
                                               const std::string& machine_compatible);

}  // namespace agent
