#pragma once
// The gRPC face of the dev store: Noop, FindLambda, FindFileInfos and
// StreamUploadedFile. Every other Store call answers UNIMPLEMENTED.
#include <grpcpp/grpcpp.h>

#include <cstddef>

#include "brivel/store/v1/store_service.grpc.pb.h"
#include "store_db.h"

namespace brivel::dev_store {

inline constexpr std::size_t kDefaultMaxFileSize = 64u << 20;

using pb::Store;

// The data-carrying calls take raw buffers so that requests are decoded by
// decode_request (clear statuses for bad text fields).
class StoreService final
    : public Store::WithRawCallbackMethod_FindLambda<Store::WithRawCallbackMethod_FindFileInfos<
          Store::WithRawCallbackMethod_StreamUploadedFile<Store::CallbackService>>> {
 public:
  StoreService(StoreDatabase& db, std::size_t max_file_size) : db_(db), max_file_size_(max_file_size) {}

  // The largest gRPC message the server must accept so that an upload within
  // the file-size limit is never refused by the transport first.
  static int receive_limit_for(std::size_t max_file_size);

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* ctx, const pb::NoopRequest* request,
                                 pb::NoopResponse* response) override;
  grpc::ServerUnaryReactor* FindLambda(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* FindFileInfos(grpc::CallbackServerContext* ctx,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override;
  grpc::ServerReadReactor<grpc::ByteBuffer>* StreamUploadedFile(grpc::CallbackServerContext* ctx,
                                                                grpc::ByteBuffer* response) override;

 private:
  StoreDatabase& db_;
  std::size_t max_file_size_;
};

}  // namespace brivel::dev_store
