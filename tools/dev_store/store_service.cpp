#include "store_service.h"

#include <algorithm>
#include <climits>
#include <string>

#include "wire.h"

namespace brivel::dev_store {

namespace {

// Room for the message framing and the file_info around a chunk.
constexpr std::size_t kMessageOverhead = 1u << 20;

grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* ctx, const Status& status) {
  auto* reactor = ctx->DefaultReactor();
  reactor->Finish(to_grpc_status(status));
  return reactor;
}

// Collects one upload stream: the first message names the file, every
// message's chunk is appended, and the end of the stream stores the whole
// file in one transaction. Nothing touches the database before that, so a
// refused or abandoned upload leaves nothing behind.
class UploadReactor final : public grpc::ServerReadReactor<grpc::ByteBuffer> {
 public:
  UploadReactor(grpc::CallbackServerContext* ctx, StoreDatabase& db, std::size_t max_file_size,
                grpc::ByteBuffer* response)
      : ctx_(ctx), db_(db), max_file_size_(max_file_size), response_(response) {
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // Either the client ended its stream or the call was cancelled (the
      // client gave up or died): only the first is a complete file.
      if (ctx_->IsCancelled()) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "upload cancelled; nothing stored"));
      } else {
        Finish(to_grpc_status(store()));
      }
      return;
    }
    if (Status s = absorb(); !s.ok()) {
      Finish(to_grpc_status(s));
      return;
    }
    incoming_.Clear();
    StartRead(&incoming_);
  }

  void OnDone() override { delete this; }

 private:
  Status absorb() {
    pb::StreamUploadedFileRequest message;
    if (Status s = decode_request(incoming_, message); !s.ok()) return s;
    if (messages_ == 0) {
      if (!message.has_file_info()) {
        return Status(StatusCode::kInvalidArgument,
                      "the first message of an upload must carry file_info");
      }
      filename_ = message.file_info().filename();
    }
    ++messages_;
    if (message.chunk().size() > max_file_size_ - contents_.size()) {
      return Status(StatusCode::kResourceExhausted,
                    "file is larger than the upload limit of " + std::to_string(max_file_size_) +
                        " bytes");
    }
    contents_ += message.chunk();
    return Status::Ok();
  }

  Status store() {
    if (messages_ == 0) {
      return Status(StatusCode::kInvalidArgument, "the upload stream carried no message");
    }
    auto info = db_.insert_file(filename_, contents_);
    if (!info.ok()) return std::move(info).status();
    pb::StreamUploadedFileResponse answer;
    *answer.mutable_file_info() = std::move(info).value();
    *response_ = encode_response(answer);
    return Status::Ok();
  }

  grpc::CallbackServerContext* ctx_;
  StoreDatabase& db_;
  const std::size_t max_file_size_;
  grpc::ByteBuffer* response_;
  grpc::ByteBuffer incoming_;
  std::size_t messages_ = 0;
  std::string filename_;
  std::string contents_;
};

}  // namespace

int StoreService::receive_limit_for(std::size_t max_file_size) {
  return static_cast<int>(std::min<std::size_t>(max_file_size + kMessageOverhead, INT_MAX));
}

grpc::ServerUnaryReactor* StoreService::Noop(grpc::CallbackServerContext* ctx, const pb::NoopRequest*,
                                             pb::NoopResponse*) {
  return finish(ctx, Status::Ok());
}

grpc::ServerUnaryReactor* StoreService::FindLambda(grpc::CallbackServerContext* ctx,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response) {
  pb::FindLambdaRequest query;
  if (Status s = decode_request(*request, query); !s.ok()) return finish(ctx, s);
  auto lambda = db_.find_lambda(query.id());
  if (!lambda.ok()) return finish(ctx, lambda.status());
  pb::FindLambdaResponse answer;
  *answer.mutable_lambda() = std::move(lambda).value();
  *response = encode_response(answer);
  return finish(ctx, Status::Ok());
}

grpc::ServerUnaryReactor* StoreService::FindFileInfos(grpc::CallbackServerContext* ctx,
                                                      const grpc::ByteBuffer* request,
                                                      grpc::ByteBuffer* response) {
  pb::FindFileInfosRequest query;
  if (Status s = decode_request(*request, query); !s.ok()) return finish(ctx, s);
  auto found = db_.find_file_infos(query.filter());
  if (!found.ok()) return finish(ctx, found.status());
  pb::FindFileInfosResponse answer;
  for (auto& info : *found) *answer.add_file_infos() = std::move(info);
  *response = encode_response(answer);
  return finish(ctx, Status::Ok());
}

grpc::ServerReadReactor<grpc::ByteBuffer>* StoreService::StreamUploadedFile(grpc::CallbackServerContext* ctx,
                                                                            grpc::ByteBuffer* response) {
  return new UploadReactor(ctx, db_, max_file_size_, response);
}

}  // namespace brivel::dev_store
