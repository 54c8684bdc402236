// Request and store-answer decoding: any bytes must give a value or a
// decoding error, never a crash, and a message that passes the check must
// also parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/file_ops.pb.h"
#include "brivel/store/v1/lambda_ops.pb.h"
#include "brivel_proto/decode.h"

namespace {

template <typename Message>
void decode(std::string_view bytes) {
  Message message;
  brivel::Status status = brivel::proto::decode_message(bytes, &message);
  if (status.ok()) {
    // Whatever decoded encodes again.
    std::string again;
    if (!message.SerializeToString(&again)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decode<brivel::lambda::v1::RunLambdaRequest>(bytes);
  decode<brivel::lambda::v1::NoopRequest>(bytes);
  decode<brivel::store::v1::FindLambdaResponse>(bytes);
  decode<brivel::store::v1::FindFileInfosResponse>(bytes);
  decode<brivel::store::v1::StreamUploadedFileResponse>(bytes);
  return 0;
}
