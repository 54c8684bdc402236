// The Lambda service adapter as a caller sees it over the network.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <fstream>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "lambda_service_fixture.h"

namespace brivel::testing {
namespace {

const std::string kNoop = "/brivel.lambda.v1.Lambda/Noop";
const std::string kRunLambda = "/brivel.lambda.v1.Lambda/RunLambda";

// A length-delimited field 15 holding `n` bytes of padding, sized so that
// the whole encoding is exactly `total` bytes.
std::string padded_message(std::size_t total) {
  std::string key = "\x7a";  // field 15, wire type 2
  // The length prefix takes one byte per 7 bits of payload size, so its own size depends on the
  // payload, which is searched for from the top down. For a total of 4194304 the prefix is 4 bytes
  // and the payload 4194304 - 1 - 4 = 4194299.
  for (std::size_t payload = total; payload > 0; --payload) {
    std::string len;
    uint64_t v = payload;
    // Varint encoding: the low 7 bits go first, and the high bit marks that more bytes follow. 300
    // becomes AC 02.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      len.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    if (key.size() + len.size() + payload == total) return key + len + std::string(payload, 'x');
  }
  // Some totals cannot be met: 127 bytes of payload give 129 in all and 128 give 131, so 130 ends
  // here, as does anything under 3.
  return {};
}

// The service and fake store of the RunLambda tests, called on raw paths.
class Adapter : public LambdaService {
 protected:
  static RawReply call(const std::string& path, const std::vector<std::string>& messages,
                       const RawCallOptions& options = {}) {
    return raw_call(*channel_, path, messages, options);
  }
};

TEST_F(Adapter, NoopAnswersEmptyWithAnyMetadataAndNeverAsksTheStore) {
  // Forgets earlier calls, so the check at the end covers this request alone.
  store_->clear_calls();
  RawCallOptions options;
  options.metadata = {{"x-anything", "1"}};
  RawReply r = call(kNoop, {""}, options);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_TRUE(r.message.has_value());
  EXPECT_EQ(*r.message, "");
  EXPECT_TRUE(store_->calls().empty());
}

TEST_F(Adapter, UnknownPathsAreUnimplementedWithoutMessage) {
  // An unknown method, a method in the wrong case, an unknown service and a path with no method
  // name are all answered alike.
  for (std::string path : {"/brivel.lambda.v1.Lambda/Nope", "/brivel.lambda.v1.Lambda/noop",
                           "/other.Service/Noop", "/brivel.lambda.v1.Lambda/"}) {
    RawReply r = call(path, {""});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(r.status.error_message(), "") << path;
    EXPECT_FALSE(r.message.has_value());
  }
}

TEST_F(Adapter, RequestDecodingFailures) {
  struct Case {
    std::string path;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string message;
  };
  // The first two send no message at all. Then 0A 01 FF is field 1 holding one byte that is not
  // UTF-8, 08 01 gives field 1 as a varint, 12 05 announces five bytes for field 2 but brings two,
  // and 00 is a zero tag. For Noop a cut-off field is reported without a field name. The literal
  // before "ab" is split because a hex escape would otherwise take in those letters as digits.
  const Case cases[] = {
      {kRunLambda, {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {kNoop, {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {kRunLambda, {std::string("\x0a\x01\xff", 3)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: RunLambdaRequest.lambda_id: invalid string value: data "
       "is not UTF-8 encoded"},
      {kRunLambda, {std::string("\x08\x01", 2)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: RunLambdaRequest.lambda_id: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {kRunLambda, {std::string("\x12\x05" "ab", 4)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: RunLambdaRequest.event_json: buffer underflow"},
      {kRunLambda, {std::string("\x00", 1)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid tag value: 0"},
      {kNoop, {std::string("\x0a\x05", 2)}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: buffer underflow"},
  };
  for (const auto& c : cases) {
    RawReply r = call(c.path, c.messages);
    EXPECT_EQ(r.status.error_code(), c.code) << c.message;
    EXPECT_EQ(r.status.error_message(), c.message);
  }
}

TEST_F(Adapter, FourMebibyteBoundary) {
  std::string exact = padded_message(4194304);
  // padded_message returns an empty string when it finds no fit, and Noop accepts that too, so
  // without this check the boundary could go untested.
  ASSERT_EQ(exact.size(), 4194304u);
  RawReply ok = call(kNoop, {exact});
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();

  RawReply too_big = call(kNoop, {padded_message(4194305)});
  EXPECT_EQ(too_big.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_big.status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
            "bytes");

  // Far past the limit, the transport refuses the message before buffering it.
  RawReply far_too_big = call(kNoop, {padded_message(std::size_t{64} << 20)});
  // 64 MiB gets a different code from the one-byte overrun above, which shows that another layer
  // turned it down.
  EXPECT_EQ(far_too_big.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << far_too_big.status.error_message();
  RawReply after = call(kNoop, {""});
  EXPECT_TRUE(after.status.ok()) << after.status.error_message();
}

TEST_F(Adapter, CompressedRequestsAreRefused) {
  RawCallOptions options;
  options.gzip = true;
  RawReply r = call(kNoop, {""}, options);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << r.status.error_message();
  // The library refuses it before our handler runs, in its own words.
  EXPECT_EQ(r.status.error_message(), "Compression algorithm 'gzip' is disabled.");
}

TEST_F(Adapter, ReflectionListsExactlyTheTwoServices) {
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_list_services("*");
  RawReply r = call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                    {request.SerializeAsString()});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  grpc::reflection::v1::ServerReflectionResponse response;
  ASSERT_TRUE(response.ParseFromString(r.message.value()));
  const auto& services = response.list_services_response().service();
  ASSERT_EQ(services.size(), 2);
  EXPECT_EQ(services[0].name(), "brivel.lambda.v1.Lambda");
  EXPECT_EQ(services[1].name(), "grpc.reflection.v1.ServerReflection");
}

TEST_F(Adapter, ReflectionFindsFilesBySymbolAndName) {
  struct Case {
    bool by_symbol;
    std::string query;
    std::string first_file;
    // A lower bound, because a reply may carry imported files as well as the one asked for.
    std::size_t min_files;
  };
  const Case cases[] = {
      {true, "brivel.lambda.v1.Lambda", "brivel/lambda/v1/lambda_service.proto", 1},
      {true, "brivel.lambda.v1.RunLambdaRequest", "brivel/lambda/v1/lambda_service.proto", 1},
      {true, "brivel.store.v1.Lambda", "brivel/store/v1/lambda.proto", 3},
      {true, "grpc.reflection.v1.ServerReflection", "grpc/reflection/v1/reflection.proto", 1},
      {false, "brivel/store/v1/store_service.proto", "brivel/store/v1/store_service.proto", 8},
  };
  for (const auto& c : cases) {
    grpc::reflection::v1::ServerReflectionRequest request;
    if (c.by_symbol) {
      request.set_file_containing_symbol(c.query);
    } else {
      request.set_file_by_filename(c.query);
    }
    RawReply r = call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                      {request.SerializeAsString()});
    ASSERT_TRUE(r.status.ok());
    grpc::reflection::v1::ServerReflectionResponse response;
    ASSERT_TRUE(response.ParseFromString(r.message.value()));
    const auto& files = response.file_descriptor_response().file_descriptor_proto();
    // Also guards files[0] below, since each min_files is at least 1. The file asked for has to
    // come first.
    ASSERT_GE(static_cast<std::size_t>(files.size()), c.min_files) << c.query;
    google::protobuf::FileDescriptorProto first;
    ASSERT_TRUE(first.ParseFromString(files[0]));
    EXPECT_EQ(first.name(), c.first_file);
  }
  grpc::reflection::v1::ServerReflectionRequest unknown;
  unknown.set_file_containing_symbol("no.such.Symbol");
  RawReply r = call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                    {unknown.SerializeAsString()});
  grpc::reflection::v1::ServerReflectionResponse response;
  ASSERT_TRUE(response.ParseFromString(r.message.value()));
  // A failed lookup is reported inside the response message, so the reply is parsed just like a
  // successful one.
  EXPECT_EQ(response.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(Adapter, AlphaReflectionIsNotServed) {
  RawReply r = call("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", {""});
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(AdapterWithoutStore, NoopKeepsAnsweringWhenTheStoreIsGone) {
  auto store = std::make_unique<FakeStore>();
  int port = pick_free_port();
  ServiceProcess service(BRIVEL_SERVICE_BINARY, {},
                         {{"STORE_URL", store->url()}, {"PORT", std::to_string(port)}});
  // The store must stay up until the service has started, so both the log line and the open port
  // are awaited before the fake goes away.
  ASSERT_TRUE(service.wait_for_log("for http\n"));
  ASSERT_TRUE(wait_for_port(port));
  store.reset();
  auto channel = local_channel(port);
  for (int i = 0; i < 3; ++i) {
    RawReply r = raw_call(channel, kNoop, {""});
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
}

}  // namespace
}  // namespace brivel::testing

namespace brivel::testing {
namespace {

// Reads the kernel's high-water mark of resident memory from a line such as "VmHWM:   51200 kB".
// The name takes 6 characters, and stol skips the blanks and stops at the unit. A vanished process
// or a missing line gives -1.
long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A service whose transport may hold 32 MiB of requests not yet read.
class BoundedTransport : public LambdaService {
 protected:
  // gtest calls this once before the first test of the suite, so its tests share one service
  // started with this setting.
  static void SetUpTestSuite() { start_service({{"TRANSPORT_MEMORY_LIMIT", "33554432"}}); }
};

TEST_F(BoundedTransport, AHugeRequestFailsWithoutTakingItsSizeInMemory) {
  // The mark does not fall when memory is freed, so the growth read later still shows a buffer
  // that is gone by then.
  long before = peak_rss_kib(service_->pid());
  ASSERT_GT(before, 0);
  RawReply huge = raw_call(*channel_, "/brivel.lambda.v1.Lambda/Noop",
                           {padded_message(std::size_t{256} << 20)});
  EXPECT_EQ(huge.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << huge.status.error_message();
  long growth_kib = peak_rss_kib(service_->pid()) - before;
  // The request is 256 MiB, or 262144 KiB. The allowed growth of 131072 KiB is half of that, so
  // holding the whole message even briefly fails the test.
  EXPECT_LT(growth_kib, 128 * 1024) << "the service buffered the request";
  RawReply after = raw_call(*channel_, "/brivel.lambda.v1.Lambda/Noop", {""});
  EXPECT_TRUE(after.status.ok()) << after.status.error_message();
  // Messages up to the transport's own limit still get the service's text.
  RawReply too_big = raw_call(*channel_, "/brivel.lambda.v1.Lambda/Noop", {padded_message(4194305)});
  // One byte past 4 MiB still fits in the 32 MiB the transport may hold, so it gets as far as the
  // check on decoded length.
  EXPECT_EQ(too_big.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
}

}  // namespace
}  // namespace brivel::testing
