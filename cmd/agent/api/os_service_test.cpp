/*
 * Checks the agent.OS service from raw request bytes to typed call and back, using servers that
 * record what reaches them. Dispatch goes through the registered description, so the tests cover
 * its wiring as well as the handlers. Other tests compare protoc's descriptor set with the
 * generated messages, check that a registration alone keeps the implementation alive, and drive
 * the quick path, where the call counters show that Update did not run.
 */
#include "agent/api/os_service.h"

#include <any>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "rpc/call.h"
#include "rpc/status.h"
#include "support/fd_redirect.h"

namespace agent {
namespace {

// Records what reached it and answers with a fixed outcome.
class RecordingServer : public OSServer {
 public:
  std::expected<UpdateResponse, base::Error> Update(const rpc::CallContext&, const UpdateRequest& request) override {
    // The count and the request are recorded before the outcome is chosen, so they are also valid
    // for a call that is told to fail.
    ++calls;
    seen = request;
    // Copies the error, so each later call can return it again.
    if (fail_with) return std::unexpected(*fail_with);
    return UpdateResponse{};
  }
  int calls = 0;
  UpdateRequest seen;
  std::optional<base::Error> fail_with;
};

std::string Encoded(const std::string& version, const std::string& image_url) {
  UpdateRequest request;
  request.set_version(version);
  request.set_image_url(image_url);
  // Strings that are not valid UTF-8 are still encoded, which the refusal cases below rely on.
  return request.SerializeAsString();
}

// Runs the registered Update handler on raw request bytes, as the RPC server does.
std::expected<rpc::MessagePtr, base::Error> Dispatch(const std::shared_ptr<OSServer>& server, const std::string& bytes,
                                                     const rpc::UnaryInterceptor* interceptor = nullptr) {
  const rpc::ServiceDesc<OSServer>& description = OSServiceDesc();
  const rpc::Decoder decoder = rpc::MakeDecoder(bytes);
  // The handler is taken from the description, not called by name, so a wrong entry there would
  // make these tests fail too.
  return description.methods.at(0).handler(server, rpc::CallContext{}, decoder, interceptor);
}

TEST(OSServiceDesc, DescribesAgentOS) {
  const rpc::ServiceDesc<OSServer>& description = OSServiceDesc();
  EXPECT_EQ(description.service_name, "agent.OS");
  ASSERT_EQ(description.methods.size(), 1u);
  EXPECT_EQ(description.methods[0].method_name, "Update");
  EXPECT_TRUE(description.streams.empty());
  EXPECT_EQ(description.metadata, "api/agent.proto");
}

// The schema as protoc describes it to other clients. The daemon's own messages are generated
// for the lite runtime and carry no descriptors, so this reads protoc's descriptor set instead.
const google::protobuf::FileDescriptor* BuildSchema(google::protobuf::DescriptorPool& pool) {
  std::ifstream in(AGENT_DESCRIPTOR_SET, std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  // A missing or unreadable file ends here as well, since it leaves the set without its one
  // expected file.
  if (!set.ParseFromIstream(&in) || set.file_size() != 1) return nullptr;
  // The pool owns the descriptor, so the pool must outlive the returned pointer and all that is
  // reached through it.
  return pool.BuildFile(set.file(0));
}

TEST(Schema, RecordsItsFileNameAndTheNamesTheMessagesCarry) {
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* file = BuildSchema(pool);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "api/agent.proto");
  EXPECT_EQ(file->package(), "agent");
  const auto* request = file->FindMessageTypeByName("UpdateRequest");
  const auto* response = file->FindMessageTypeByName("UpdateResponse");
  ASSERT_NE(request, nullptr);
  ASSERT_NE(response, nullptr);
  // Ties the two sources together: the name in protoc's descriptor must equal the one compiled
  // into the lite message class.
  EXPECT_EQ(request->full_name(), UpdateRequest().GetTypeName());
  EXPECT_EQ(response->full_name(), UpdateResponse().GetTypeName());
  // Looking the field up by number pins both the number and the name, so renumbering image_url
  // fails here even if its name stays. The JSON name follows from the field name: the underscore
  // goes and the next letter is capitalised, giving imageUrl.
  const auto* image_url = request->FindFieldByNumber(2);
  ASSERT_NE(image_url, nullptr);
  EXPECT_EQ(image_url->name(), "image_url");
  EXPECT_EQ(image_url->json_name(), "imageUrl");
  EXPECT_EQ(response->FindFieldByNumber(1)->name(), "err");
  EXPECT_EQ(file->FindServiceByName("OS")->FindMethodByName("Update")->full_name(), "agent.OS.Update");
}

TEST(UpdateDispatch, DecodesAndCallsTheImplementation) {
  struct Case { const char* name; std::string bytes; std::string version; std::string url; };
  // Field 9 (varint) is unknown to the schema and must not stop the call.
  const std::string unknown_field = Encoded("1.0", "http://h/i") + std::string("\x48\x01", 2);
  // A tag is the field number shifted left by three plus the wire type. The unknown field's tag
  // 0x48 is 72, or 9 * 8 + 0, and the 0x01 after it is the value.
  const Case cases[] = {
      {"both fields", Encoded("1.0.0-9", "http://h/image"), "1.0.0-9", "http://h/image"},
      {"empty request", "", "", ""},
      {"unknown field ignored", unknown_field, "1.0", "http://h/i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the expected call count is 1 every time.
    const auto server = std::make_shared<RecordingServer>();
    auto response = Dispatch(server, c.bytes);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ((*response)->SerializeAsString(), "");
    EXPECT_EQ(server->calls, 1);
    EXPECT_EQ(server->seen.version(), c.version);
    EXPECT_EQ(server->seen.image_url(), c.url);
  }
}

TEST(UpdateDispatch, RefusesUndecodableBytesWithoutCallingTheImplementation) {
  struct Case { const char* name; std::string bytes; const char* reason; };
  // The two reasons separate text that is badly encoded from bytes whose structure cannot be
  // parsed.
  const char* utf8 = "string field contains invalid UTF-8";
  const char* wire = "proto: cannot parse invalid wire-format data";
  // Groups of an unknown field 3, nested `depth` deep; the parsers give up past 100.
  const auto groups = [](int depth) { return std::string(depth, '\x1b') + std::string(depth, '\x1c'); };
  // Tags here are field * 8 + wire type: 0x12 is field 2 with a length, 0x1b opens a group of
  // field 3 and 0x1c closes it. So 0x1b 0x24 opens group 3 but closes group 4, and 0x12 0x05
  // promises five bytes where four follow. At depth 99 the parser still reaches the bad string and
  // reports UTF-8; at 101 it gives up on the nesting and reports the wire format. The explicit
  // lengths keep zero bytes that a plain C string would end at.
  const Case cases[] = {
      {"invalid utf-8 in image_url", Encoded("", "http://h/\xff"), utf8},
      {"invalid utf-8 in version, then a good image_url", std::string("\x0a\x01\xc3\x12\x02ok", 7), utf8},
      {"utf-16 surrogate in image_url", std::string("\x12\x03\xed\xa0\x80", 5), utf8},
      {"invalid utf-8 after groups nested 99 deep", groups(99) + std::string("\x12\x01\xff", 3), utf8},
      {"tag in an over-long varint", std::string("\x88\x80\x80\x80\x80\x00\x01", 7), utf8},
      {"truncated length", std::string("\x12\x05http", 6), wire},
      {"truncated fixed32 of an unknown field", std::string("\x1d\x01\x02", 3), wire},
      {"field number zero", std::string("\x00\x01", 2), wire},
      {"field number zero, length-delimited", std::string("\x02\x00", 2), wire},
      {"end of a group that never started", std::string("\x12\x01x\x0c", 4), wire},
      {"group that never ends", std::string("\x1b\x08\x01", 3), wire},
      {"group ended as another field", std::string("\x1b\x24", 2), wire},
      {"groups nested 101 deep", groups(101), wire},
      {"wire type 7", std::string("\x0f", 1), wire},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = std::make_shared<RecordingServer>();
    auto response = Dispatch(server, c.bytes);
    ASSERT_FALSE(response.has_value());
    // The decoder's text arrives complete, prefix included, so the handler must pass it on
    // unaltered.
    EXPECT_EQ(response.error().text, std::string("grpc: error unmarshalling request: ") + c.reason);
    EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kInternal);
    EXPECT_EQ(server->calls, 0);
  }
}

TEST(UpdateDispatch, RefusingInvalidUtf8WritesNothingOnStandardError) {
  // protobuf's runtime reports invalid UTF-8 in a log of its own; the daemon's standard error
  // carries its log lines alone.
  const auto server = std::make_shared<RecordingServer>();
  // Field 2 with two bytes, 0xff and 0xfe, neither of which can occur in UTF-8.
  const std::string bad_url("\x12\x02\xff\xfe", 4);
  // 0xc3 starts a two-byte character, but the string's length of 1 ends it there. The good field 2
  // that follows must not hide the error.
  const std::string bad_version("\x0a\x01\xc3\x12\x02ok", 7);
  // Only the two dispatches run while standard error is captured. Their outcomes are kept in
  // variables and checked after Stop.
  StderrCapture captured;
  const bool url_refused = !Dispatch(server, bad_url).has_value();
  const bool version_refused = !Dispatch(server, bad_version).has_value();
  const std::string written = captured.Stop();
  EXPECT_TRUE(url_refused);
  EXPECT_TRUE(version_refused);
  EXPECT_EQ(written, "");
}

TEST(UpdateDispatch, PassesTheImplementationsErrorUnchanged) {
  const auto server = std::make_shared<RecordingServer>();
  server->fail_with = base::Error("fail to lsblk /dev/sda2 out: err:exit status 1");
  auto response = Dispatch(server, Encoded("", "http://h/i"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "fail to lsblk /dev/sda2 out: err:exit status 1");
  // The error was built from text alone, without a status code, and such an error maps to
  // kUnknown.
  EXPECT_EQ(rpc::StatusFromError(response.error()).code, base::StatusCode::kUnknown);
}

TEST(UpdateDispatch, RunsThroughAnInterceptor) {
  const auto server = std::make_shared<RecordingServer>();
  std::string seen_method;
  std::shared_ptr<OSServer> seen_server;
  // Passes the call on unchanged, noting what the handler told it about the method and the server.
  const rpc::UnaryInterceptor interceptor = [&](const rpc::CallContext& context, const google::protobuf::MessageLite& request,
                                                const rpc::UnaryServerInfo& info,
                                                const rpc::UnaryContinuation& next) {
    seen_method = info.full_method;
    // The cast must name exactly the type stored, a shared_ptr to the OSServer interface; asking
    // for a shared_ptr to RecordingServer would throw, although that is the object behind it.
    seen_server = std::any_cast<std::shared_ptr<OSServer>>(info.server);
    return next(context, request);
  };
  auto response = Dispatch(server, Encoded("", "http://h/i"), &interceptor);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(seen_method, "/agent.OS/Update");
  EXPECT_EQ(seen_server, server);
  EXPECT_EQ(server->calls, 1);
}

TEST(UpdateDispatch, ContinuationRefusesAForeignRequestType) {
  const auto server = std::make_shared<RecordingServer>();
  const rpc::UnaryInterceptor interceptor = [](const rpc::CallContext& context, const google::protobuf::MessageLite&,
                                               const rpc::UnaryServerInfo&, const rpc::UnaryContinuation& next) {
    // Any generated message fits the continuation's parameter, so this compiles and the mismatch
    // shows only at run time, in the handler's own type check.
    UpdateResponse wrong_type;
    return next(context, wrong_type);
  };
  auto response = Dispatch(server, "", &interceptor);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(server->calls, 0);
}

// Keeps what is registered on it, as the RPC server's table does.
class KeepingRegistrar : public rpc::ServiceRegistrar {
 public:
  std::vector<rpc::BoundService> services;

 protected:
  // What arrives is already bound to its implementation, which is why the test below calls the
  // methods without passing a server.
  void Register(rpc::BoundService service) override { services.push_back(std::move(service)); }
};

TEST(RegisterOSServer, TheRegistrationKeepsTheImplementation) {
  // The caller lets go of its handle at once; calls still reach the implementation.
  KeepingRegistrar registrar;
  // Watches the server without keeping it alive, so expired() tells whether anyone else still
  // holds it.
  std::weak_ptr<RecordingServer> watched;
  {
    const auto server = std::make_shared<RecordingServer>();
    watched = server;
    RegisterOSServer(registrar, server);
  }
  // The local handle is gone by now, so only the registration can be holding the server.
  ASSERT_EQ(registrar.services.size(), 1u);
  const rpc::BoundService& service = registrar.services[0];
  EXPECT_EQ(service.service_name, "agent.OS");
  ASSERT_EQ(service.methods.size(), 1u);
  EXPECT_EQ(service.methods[0].first, "Update");
  // Quick handlers are kept in a list of their own, again paired with the method name.
  ASSERT_EQ(service.quick_answers.size(), 1u);
  EXPECT_EQ(service.quick_answers[0].first, "Update");
  const std::string bytes = Encoded("", "http://h/i");
  auto response = service.methods[0].second(rpc::CallContext{}, rpc::MakeDecoder(bytes), nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(watched.lock()->calls, 1);
  EXPECT_EQ(watched.lock()->seen.image_url(), "http://h/i");
  // Drops the registration's share, and the server must go with it, which shows that the finished
  // call left no share behind. The reference `service` points into this vector and must not be
  // used from here on.
  registrar.services.clear();
  EXPECT_TRUE(watched.expired());
}

// Answers at once for image URLs that start with "now": "now ok" succeeds, other "now…" fail
// with the URL as the text; anything else is left to Update.
class QuickServer : public RecordingServer {
 public:
  std::optional<std::expected<UpdateResponse, base::Error>> AnswerUpdateAtOnce(const rpc::CallContext&,
                                                                                const UpdateRequest& request) override {
    // Counts every request asked about, including those then left to Update.
    ++quick_asks;
    if (!request.image_url().starts_with("now")) return std::nullopt;
    // Reached only for URLs that start with "now", so "now ok" succeeds and "now refused" goes on
    // to the error below.
    if (request.image_url() == "now ok") return UpdateResponse{};
    return std::unexpected(base::Error(base::StatusCode::kFailedPrecondition, request.image_url()));
  }
  int quick_asks = 0;
};

TEST(QuickUpdateHandler, PassesOnTheImplementationsAnswerAndNeverCallsUpdate) {
  // Refers into the description, which is static, so the reference holds for the whole test.
  const rpc::QuickHandler<OSServer>& quick = OSServiceDesc().methods.at(0).quick;
  ASSERT_TRUE(quick);
  struct Case {
    std::string bytes;
    bool answered;
    std::optional<std::string> error;  // the text when answered with a failure
    int asks;                          // how often the implementation was asked
  };
  for (const Case& c : {
           Case{Encoded("", "now ok"), true, std::nullopt, 1},
           Case{Encoded("", "now refused"), true, "now refused", 1},
           Case{Encoded("", "http://h/i"), false, std::nullopt, 1},
           // A request that does not decode is answered with the decoder's error, as Update's
           // handler would answer it, and the implementation is not asked.
           Case{"\xff", true, "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data", 0},
       }) {
    SCOPED_TRACE(c.bytes);
    const auto server = std::make_shared<QuickServer>();
    // The handler takes a handle to the interface, while the test keeps the concrete one to read
    // its counters; both share one server.
    const std::shared_ptr<OSServer> as_interface = server;
    const std::string bytes = c.bytes;
    rpc::QuickAnswer answer = quick(as_interface, rpc::CallContext{}, rpc::MakeDecoder(bytes));
    // The outer has_value() says whether the request was settled at once. The inner one, checked
    // below, says whether it was settled with a response.
    EXPECT_EQ(answer.has_value(), c.answered);
    if (answer && c.error) {
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error().text, *c.error);
    } else if (answer) {
      ASSERT_TRUE(answer->has_value());
      // The response is held through a base pointer; a non-null cast shows that it really is an
      // UpdateResponse.
      EXPECT_NE(dynamic_cast<UpdateResponse*>(answer->value().get()), nullptr);
    }
    EXPECT_EQ(server->quick_asks, c.asks);
    // Holds for unanswered requests too: the quick handler only reports that Update is needed and
    // leaves the call to others.
    EXPECT_EQ(server->calls, 0);
  }
  // An implementation that does not answer at once leaves every call to Update.
  const std::shared_ptr<OSServer> unimplemented = std::make_shared<UnimplementedOSServer>();
  const std::string bytes = Encoded("", "ftp://h/i");
  // UnimplementedOSServer does not override AnswerUpdateAtOnce, so this exercises the default that
  // OSServer itself provides.
  EXPECT_FALSE(quick(unimplemented, rpc::CallContext{}, rpc::MakeDecoder(bytes)).has_value());
}

TEST(UnimplementedOSServer, AnswersUnimplemented) {
  const auto server = std::make_shared<UnimplementedOSServer>();
  auto response = Dispatch(server, Encoded("", "http://h/i"));
  ASSERT_FALSE(response.has_value());
  // Unlike the text-only error above, this one carries its own code, which must survive the
  // handler and the conversion to a status.
  const rpc::Status status = rpc::StatusFromError(response.error());
  EXPECT_EQ(status.code, base::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message, "method Update not implemented");
}

}  // namespace
}  // namespace agent
