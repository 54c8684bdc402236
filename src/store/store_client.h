#pragma once
// Client of the Store service over the shared store channel.
//
// Every call goes out as a raw-bytes stream so that this module, not the
// library, decides on the error texts: a missing response message, an
// oversized response, and decoding failures that name message and field.
// No metadata, compression or deadline is set; calls wait as long as the
// store takes (only the health check's Noop has a deadline).
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/file_ops.pb.h"
#include "brivel/store/v1/lambda_ops.pb.h"
#include "brivel/store/v1/store_service.pb.h"
#include "util/status.h"

namespace brivel::store {

namespace pb = ::brivel::store::v1;

// The one client connection to the store, shared by every call.
using StoreChannel = std::shared_ptr<grpc::Channel>;

template <typename T>
using Callback = std::function<void(Result<T>)>;

class StoreClient {
 public:
  explicit StoreClient(StoreChannel channel);

  // Asynchronous: `done` runs on a gRPC thread when the call completes.
  void noop(const pb::NoopRequest& request, Callback<pb::NoopResponse> done);
  // A Noop that gives up at `deadline` (DEADLINE_EXCEEDED): for health
  // checks, which must not wait for a store that accepts and never answers.
  void noop_until(std::chrono::system_clock::time_point deadline, std::function<void(Status)> done);
  void find_lambda(const pb::FindLambdaRequest& request, Callback<pb::FindLambdaResponse> done);
  void find_file_infos(const pb::FindFileInfosRequest& request,
                       Callback<pb::FindFileInfosResponse> done);
  // Sends the messages in order, then ends the request stream.
  void stream_uploaded_file(std::vector<pb::StreamUploadedFileRequest> requests,
                            Callback<pb::StreamUploadedFileResponse> done);

  // Waiting forms for start-up and for lambdas: on a worker pool's fiber the
  // wait parks the fiber, elsewhere it blocks the thread (scheduler/completion.h).
  Result<pb::NoopResponse> noop_blocking(const pb::NoopRequest& request);
  Result<pb::FindFileInfosResponse> find_file_infos_blocking(const pb::FindFileInfosRequest& request);
  Result<pb::StreamUploadedFileResponse> stream_uploaded_file_blocking(
      std::vector<pb::StreamUploadedFileRequest> requests);

  // Raw call: sends each buffer as one message, returns the first response
  // message's bytes (size-checked) or the status.
  void call(const std::string& path, std::vector<std::string> messages,
            std::function<void(Result<std::string>)> done);

 private:
  template <typename Resp>
  void typed_call(const std::string& path, std::vector<std::string> messages, Callback<Resp> done);
  template <typename Resp, typename Starter>
  static Result<Resp> wait_for(Starter start);

  StoreChannel channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
};

}  // namespace brivel::store
