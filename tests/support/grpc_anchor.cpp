#include "grpc_anchor.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <future>
#include <memory>

namespace brivel::testing {

namespace {
// Never destroyed: its destructor would end the queue at exit.
std::shared_ptr<grpc::Channel>* g_kept_channel = nullptr;
}  // namespace

void keep_grpc_callback_queue() {
  static const bool kept = [] {
    // A channel that is never destroyed, made to use the callback queue by
    // one call to a port where nothing listens (it fails at once).
    g_kept_channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*g_kept_channel);
    grpc::ClientContext context;
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<void> done;
    stub.UnaryCall(&context, "/keep.Alive/Call", grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status) { done.set_value(); });
    done.get_future().wait();
    return true;
  }();
  (void)kept;
}

}  // namespace brivel::testing
