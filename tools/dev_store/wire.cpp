#include "wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <optional>
#include <string>
#include <vector>

#include "brivel_proto/byte_buffer.h"
#include "util/utf8.h"

namespace brivel::dev_store {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

constexpr int kMaxNesting = 100;

// Walks the encoded message by its descriptor and names the first text field
// whose bytes are not UTF-8. nullopt when none is found at this level or below.
std::optional<std::string> find_bad_text_field(const Descriptor& type, const std::string& bytes,
                                               int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) return std::nullopt;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    const FieldDescriptor* fd = type.FindFieldByNumber(field.number());
    if (!fd) continue;
    if (fd->type() == FieldDescriptor::TYPE_STRING) {
      if (auto err = check_utf8(field.length_delimited())) {
        return "field " + fd->full_name() + " is not valid UTF-8: " + err->to_string();
      }
    } else if (fd->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (auto found = find_bad_text_field(*fd->message_type(), field.length_delimited(), depth + 1)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Status decode_request(const grpc::ByteBuffer& buffer, google::protobuf::Message& message) {
  grpc::ByteBuffer copy(buffer);  // the reader consumes; copies share the slices
  grpc::ProtoBufferReader reader(&copy);
  if (message.ParseFromZeroCopyStream(&reader)) return Status::Ok();
  const Descriptor& type = *message.GetDescriptor();
  std::string why = find_bad_text_field(type, proto::to_string(buffer), 0).value_or("malformed message");
  return Status::InvalidArgument("cannot decode " + type.full_name() + ": " + why);
}

grpc::ByteBuffer encode_response(const google::protobuf::Message& message) {
  grpc::ByteBuffer out;
  bool own = false;
  // Serialization of a well-formed message into a fresh buffer cannot fail.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(message, &out, &own);
  return out;
}

}  // namespace brivel::dev_store
