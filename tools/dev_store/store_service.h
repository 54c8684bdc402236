#pragma once
// What the dev store's calls do: Noop, FindLambda, FindFileInfos and
// StreamUploadedFile, from raw request bytes to raw response bytes or a
// status. How calls arrive and are answered is server.h's business.
//
// Requests are decoded by decode_request, so a text field that is not UTF-8
// gets a status naming the field rather than gRPC's bare INTERNAL.
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <string>

#include "store_db.h"
#include "util/status.h"

namespace brivel::dev_store {

inline constexpr std::size_t kDefaultMaxFileSize = 64u << 20;

class StoreService {
 public:
  StoreService(StoreDatabase& db, std::size_t max_file_size) : db_(db), max_file_size_(max_file_size) {}

  // The largest gRPC message the server must accept so that an upload within
  // the file-size limit is never refused by the transport first.
  static int receive_limit_for(std::size_t max_file_size);

  Result<grpc::ByteBuffer> noop(const grpc::ByteBuffer& request);
  Result<grpc::ByteBuffer> find_lambda(const grpc::ByteBuffer& request);
  Result<grpc::ByteBuffer> find_file_infos(const grpc::ByteBuffer& request);

  // One upload stream: the first message names the file, every message's
  // chunk is appended, and finish() stores the whole file in one
  // transaction. Nothing touches the database before that, so a refused or
  // abandoned upload leaves nothing behind.
  class Upload {
   public:
    Status absorb(const grpc::ByteBuffer& message);
    Result<grpc::ByteBuffer> finish();

   private:
    friend class StoreService;
    Upload(StoreDatabase& db, std::size_t max_file_size) : db_(db), max_file_size_(max_file_size) {}

    StoreDatabase& db_;
    std::size_t max_file_size_;
    std::size_t messages_ = 0;
    std::string filename_;
    std::string contents_;
  };
  Upload start_upload() { return Upload(db_, max_file_size_); }

 private:
  StoreDatabase& db_;
  std::size_t max_file_size_;
};

}  // namespace brivel::dev_store
