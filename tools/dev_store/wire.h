#pragma once
// Decoding requests from raw gRPC buffers with a status that says what is
// wrong, and encoding responses. The generated handlers would answer a text
// field that is not UTF-8 with a bare INTERNAL; a client deserves the field's
// name and the position of the bad bytes.
#include <grpcpp/grpcpp.h>
#include <google/protobuf/message.h>

#include "util/status.h"
#include "util/grpc_status.h"

namespace brivel::dev_store {

// INVALID_ARGUMENT naming the message type, and the field and byte position
// when a text field is not valid UTF-8.
Status decode_request(const grpc::ByteBuffer& buffer, google::protobuf::Message& message);

grpc::ByteBuffer encode_response(const google::protobuf::Message& message);


}  // namespace brivel::dev_store
