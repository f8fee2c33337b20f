#include "grpc/decode.h"

#include <google/protobuf/unknown_field_set.h>

#include "grpc/status.h"

namespace rpc {

Decoder MakeDecoder(const std::string& bytes) {
  return [&bytes](google::protobuf::Message& request) -> std::expected<void, Error> {
    if (request.ParseFromString(bytes)) return {};
    // libprotobuf only says "no"; tell the two causes apart by parsing the bare wire format.
    google::protobuf::UnknownFieldSet wire;
    const char* reason = wire.ParseFromString(bytes) ? "string field contains invalid UTF-8"
                                                     : "proto: cannot parse invalid wire-format data";
    return std::unexpected(StatusError(StatusCode::kInternal, std::string("grpc: error unmarshalling request: ") + reason));
  };
}

}  // namespace rpc
