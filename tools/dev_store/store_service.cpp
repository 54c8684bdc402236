/*
 * Carries lookups from raw request bytes to a database query and back: decode, ask the database,
 * encode, returning early with the first status that is not OK. An upload instead gathers state in
 * an Upload object, which absorbs the stream's messages in order. Each absorb() must have
 * succeeded before finish() is called, since finish() itself looks only at the message count.
 */
#include "store_service.h"

#include <algorithm>
#include <climits>
#include <string>

#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/file_ops.pb.h"
#include "brivel/store/v1/lambda_ops.pb.h"
#include "brivel/store/v1/store_service.pb.h"
#include "wire.h"

namespace brivel::dev_store {

namespace pb = ::brivel::store::v1;

namespace {
// Room for the message framing and the file_info around a chunk.
constexpr std::size_t kMessageOverhead = 1u << 20;
}  // namespace

int StoreService::receive_limit_for(std::size_t max_file_size) {
  // Clamped before the cast so that the sum fits an int. A file limit of 64 MiB gives 68157440
  // bytes, the file plus 1 MiB.
  return static_cast<int>(std::min<std::size_t>(max_file_size + kMessageOverhead, INT_MAX));
}

Result<grpc::ByteBuffer> StoreService::noop(const grpc::ByteBuffer& request) {
  pb::NoopRequest query;
  if (Status s = decode_request(request, query); !s.ok()) return s;
  return encode_response(pb::NoopResponse());
}

Result<grpc::ByteBuffer> StoreService::find_lambda(const grpc::ByteBuffer& request) {
  pb::FindLambdaRequest query;
  if (Status s = decode_request(request, query); !s.ok()) return s;
  auto lambda = db_.find_lambda(query.id());
  if (!lambda.ok()) return std::move(lambda).status();
  pb::FindLambdaResponse answer;
  *answer.mutable_lambda() = std::move(lambda).value();
  return encode_response(answer);
}

Result<grpc::ByteBuffer> StoreService::find_file_infos(const grpc::ByteBuffer& request) {
  pb::FindFileInfosRequest query;
  if (Status s = decode_request(request, query); !s.ok()) return s;
  // An unset filter reads as an empty one, which matches every file. No match is an OK answer with
  // an empty list.
  auto found = db_.find_file_infos(query.filter());
  if (!found.ok()) return std::move(found).status();
  pb::FindFileInfosResponse answer;
  for (auto& info : *found) *answer.add_file_infos() = std::move(info);
  return encode_response(answer);
}

Status StoreService::Upload::absorb(const grpc::ByteBuffer& incoming) {
  pb::StreamUploadedFileRequest message;
  if (Status s = decode_request(incoming, message); !s.ok()) return s;
  if (messages_ == 0) {
    // Only the first message needs file_info; in later ones it is ignored.
    if (!message.has_file_info()) {
      return Status::InvalidArgument("the first message of an upload must carry file_info");
    }
    filename_ = message.file_info().filename();
  }
  ++messages_;
  // contents_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 2 fits and one of 3 is refused.
  if (message.chunk().size() > max_file_size_ - contents_.size()) {
    return Status::ResourceExhausted("file is larger than the upload limit of " +
                                     std::to_string(max_file_size_) + " bytes");
  }
  contents_ += message.chunk();
  return Status::Ok();
}

Result<grpc::ByteBuffer> StoreService::Upload::finish() {
  if (messages_ == 0) return Status::InvalidArgument("the upload stream carried no message");
  auto info = db_.insert_file(filename_, contents_);
  if (!info.ok()) return std::move(info).status();
  pb::StreamUploadedFileResponse answer;
  *answer.mutable_file_info() = std::move(info).value();
  return encode_response(answer);
}

}  // namespace brivel::dev_store
