// How a service is described to the RPC server: its name, a handler per unary method and per
// server-streaming method, typed by the interface its implementation provides, and bound to a
// shared implementation.
#pragma once

#include <any>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "base/error.h"
#include "rpc/call_context.h"

namespace rpc {

// Messages are seen through protobuf's lite interface, so the server and its services need only the
// lite runtime; a full Message is a MessageLite too.
using MessagePtr = std::unique_ptr<google::protobuf::MessageLite>;

// Fills `request` from the received bytes; a failure carries status Internal.
using Decoder = std::function<std::expected<void, base::Error>(google::protobuf::MessageLite& request)>;

struct UnaryServerInfo {
  // The service implementation: a std::shared_ptr to the interface named in the description
  // (std::any_cast<std::shared_ptr<agent::OSServer>>(info.server)).
  std::any server;
  std::string full_method;  // "/package.Service/Method"
};

using UnaryContinuation =
    std::function<std::expected<MessagePtr, base::Error>(const CallContext&, const google::protobuf::MessageLite& request)>;

using UnaryInterceptor = std::function<std::expected<MessagePtr, base::Error>(
    const CallContext&, const google::protobuf::MessageLite& request, const UnaryServerInfo&, const UnaryContinuation&)>;

// Decodes the request, runs `implementation` (through `interceptor` when there is one) and
// returns its response or error unchanged.
template <typename Service>
using MethodHandler = std::function<std::expected<MessagePtr, base::Error>(
    const std::shared_ptr<Service>& implementation, const CallContext&, const Decoder&, const UnaryInterceptor* interceptor)>;

// A method's answer to a call given on the thread that serves the caller's connection, for a
// request whose outcome is known without waiting (one that fails a check before any work): the
// response or the error, or nullopt to run the method's handler on a call thread as usual. It
// must not block: every connection of the server waits while it runs.
using QuickAnswer = std::optional<std::expected<MessagePtr, base::Error>>;
template <typename Service>
using QuickHandler =
    std::function<QuickAnswer(const std::shared_ptr<Service>& implementation, const CallContext&, const Decoder&)>;

template <typename Service>
struct MethodDesc {
  std::string method_name;
  MethodHandler<Service> handler;
  QuickHandler<Service> quick{};  // none: every call runs on a call thread
};

// The sending side of one server-streaming call: a sequence of messages, then the trailers.
// Safe to use from any thread, and it never blocks: at most one message waits to be sent, and a
// newer one replaces it, so a producer is never held up by a slow or stuck caller, who skips to
// the latest message instead.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // Offers `message` as the stream's next one, replacing a message still waiting. False once the
  // stream is over (the caller went away, or it was finished): the producer may forget it.
  virtual bool Publish(const google::protobuf::MessageLite& message) = 0;

  // As Publish, for a producer with many streams: `framed` is `message` already serialized and
  // framed (FrameMessage) once for all of them, and a stream that can keeps a share of it instead
  // of a copy of its own.
  virtual bool PublishShared(const std::shared_ptr<const std::string>& framed,
                             const google::protobuf::MessageLite& message) {
    (void)framed;
    return Publish(message);
  }

  // Waits until every message published so far was taken for sending, or the stream is over, but
  // not past `deadline`. True when it was.
  virtual bool AwaitTaken(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return true;
  }

  // Ends the stream after the waiting message, if any: with status OK when `error` is empty,
  // otherwise with the status `error` carries.
  virtual void Finish(std::optional<base::Error> error = std::nullopt) = 0;
};

// What a stream handler leaves with the connection while its stream is open, such as its
// subscription to a source of messages; released (on the server's event loop) once the stream
// is over, however it ended.
using StreamHold = std::shared_ptr<void>;

// Starts a server-streaming call: decodes the request and hands `stream` to whatever produces its
// messages. It runs on the thread that serves the caller's connection (and every other), so it
// must not block; a failure ends the call with its status before any message.
template <typename Service>
using StreamHandler = std::function<std::expected<StreamHold, base::Error>(
    const std::shared_ptr<Service>& implementation, const CallContext&, const Decoder&,
    const std::shared_ptr<ServerStream>& stream)>;

template <typename Service>
struct StreamDesc {
  std::string stream_name;
  StreamHandler<Service> handler;
};

// `Service` is the interface the implementation provides (agent::OSServer for "agent.OS").
template <typename Service>
struct ServiceDesc {
  std::string service_name;      // "agent.OS"
  std::string handler_type;      // the interface's name
  std::vector<MethodDesc<Service>> methods;
  std::vector<StreamDesc<Service>> streams;  // server-streaming methods
  std::string metadata;          // the schema file the service comes from
};

// A method handler with its implementation bound in. Each copy holds a share of the
// implementation, so a call that carries one keeps the implementation alive until it ends.
using BoundHandler =
    std::function<std::expected<MessagePtr, base::Error>(const CallContext&, const Decoder&, const UnaryInterceptor* interceptor)>;

// A quick handler with its implementation bound in.
using BoundQuickHandler = std::function<QuickAnswer(const CallContext&, const Decoder&)>;

// A stream handler with its implementation bound in.
using BoundStreamHandler = std::function<std::expected<StreamHold, base::Error>(
    const CallContext&, const Decoder&, const std::shared_ptr<ServerStream>& stream)>;

// A service as the server keeps it: its name, its bound methods, the quick handlers of those
// that have one, and its server-streaming methods.
struct BoundService {
  std::string service_name;
  std::vector<std::pair<std::string, BoundHandler>> methods;
  std::vector<std::pair<std::string, BoundQuickHandler>> quick_answers;
  std::vector<std::pair<std::string, BoundStreamHandler>> streams;
};

// Binds every method of `description` to `implementation`, which each handler then shares.
template <typename Service>
BoundService Bind(const ServiceDesc<Service>& description,
                  std::type_identity_t<std::shared_ptr<Service>> implementation) {
  BoundService bound{.service_name = description.service_name, .methods = {}, .quick_answers = {}, .streams = {}};
  for (const MethodDesc<Service>& method : description.methods) {
    if (method.quick) {
      bound.quick_answers.emplace_back(
          method.method_name, [quick = method.quick, implementation](const CallContext& context, const Decoder& decode) {
            return quick(implementation, context, decode);
          });
    }
    bound.methods.emplace_back(method.method_name,
                               [handler = method.handler, implementation](const CallContext& context,
                                                                          const Decoder& decode,
                                                                          const UnaryInterceptor* interceptor) {
                                 return handler(implementation, context, decode, interceptor);
                               });
  }
  for (const StreamDesc<Service>& stream : description.streams) {
    bound.streams.emplace_back(stream.stream_name,
                               [handler = stream.handler, implementation](
                                   const CallContext& context, const Decoder& decode,
                                   const std::shared_ptr<ServerStream>& writer) {
                                 return handler(implementation, context, decode, writer);
                               });
  }
  return bound;
}

// Anything a service can be registered on.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;

  // Registers `description` served by `implementation`, which the registrar and every call
  // running on it share.
  template <typename Service>
  void RegisterService(const ServiceDesc<Service>& description,
                       std::type_identity_t<std::shared_ptr<Service>> implementation) {
    Register(Bind(description, std::move(implementation)));
  }

 protected:
  virtual void Register(BoundService service) = 0;
};

}  // namespace rpc
