// The checks a request header block must pass before anything in it is believed: well-formed
// names and values, and pseudo-headers known, single and ahead of the regular fields. The
// ":path" itself is left to routing, which also takes paths without a leading "/".
#pragma once

#include <string_view>

namespace rpc {

class RequestHeaderCheck {
 public:
  // Records one field; false once the block is malformed (and from then on).
  bool Add(std::string_view name, std::string_view value);
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  bool regular_seen_ = false;
  unsigned pseudo_seen_ = 0;  // one bit per known pseudo-header
};

}  // namespace rpc
