#pragma once
// gRPC server reflection, protocol grpc.reflection.v1, served from the
// descriptor set compiled into the binary. (The installed gRPC only ships
// the older alpha protocol, so this is our own small service.)
#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "util/status.h"

namespace brivel {

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  // Builds the service from encoded FileDescriptorSets and the list of
  // service names to advertise, in order.
  static Result<std::unique_ptr<ReflectionService>> create(
      const std::vector<std::string_view>& descriptor_sets, std::vector<std::string> services);

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest,
                          grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // Answers one request of the stream.
  grpc::reflection::v1::ServerReflectionResponse answer(
      const grpc::reflection::v1::ServerReflectionRequest& request) const;

 private:
  ReflectionService() = default;
  bool add_file(const std::string& encoded);
  void add_file_with_dependencies(const google::protobuf::FileDescriptor* file,
                                  grpc::reflection::v1::FileDescriptorResponse* out) const;

  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string> encoded_files_;  // file name -> FileDescriptorProto bytes
  std::vector<std::string> services_;
};

}  // namespace brivel
