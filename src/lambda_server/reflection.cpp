/*
 * Answers reflection requests from a descriptor pool and the encoded files kept beside it, both
 * filled once in create and only read afterwards. Each stream gets its own reactor, which reads a
 * request, has the shared service answer it, writes the response and then reads again. A lookup
 * that fails becomes an error inside the response, so the stream goes on to its next request.
 */
#include "lambda_server/reflection.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>

namespace brivel {

namespace rpb = grpc::reflection::v1;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

namespace {

class ReflectionReactor final
    : public grpc::ServerBidiReactor<rpb::ServerReflectionRequest, rpb::ServerReflectionResponse> {
 public:
  explicit ReflectionReactor(const ReflectionService& service) : service_(service) {
    StartRead(&request_);
  }

  // A failed read means that no further request will come, usually because the client has finished
  // sending, so the stream ends with OK.
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    response_ = service_.answer(request_);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
      return;
    }
    StartRead(&request_);
  }

  // The last callback of the stream: the reactor was made with new and has no other owner, so it
  // frees itself here.
  void OnDone() override { delete this; }

 private:
  const ReflectionService& service_;
  // gRPC uses these two buffers until the matching callback runs. Reads and writes alternate, so
  // neither is changed while an operation still holds it.
  rpb::ServerReflectionRequest request_;
  rpb::ServerReflectionResponse response_;
};

void set_error(rpb::ServerReflectionResponse& response, grpc::StatusCode code,
               const std::string& message) {
  auto* error = response.mutable_error_response();
  error->set_error_code(code);
  error->set_error_message(message);
}

}  // namespace

// Files are added in the order given, and one that fails to parse or build fails the whole
// creation. Each file must come after those it imports, because the pool links it against what it
// already holds.
Result<std::unique_ptr<ReflectionService>> ReflectionService::create(
    const std::vector<std::string_view>& descriptor_sets, std::vector<std::string> services) {
  std::unique_ptr<ReflectionService> service(new ReflectionService());
  for (std::string_view descriptor_set : descriptor_sets) {
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
      return Status::Internal("the reflection descriptor set does not decode");
    }
    for (const auto& file : set.file()) {
      if (!service->add_file(file.SerializeAsString())) {
        return Status::Internal("the reflection descriptor set holds an invalid file: " +
                                file.name());
      }
    }
  }
  // The reflection protocol describes itself too.
  FileDescriptorProto own;
  rpb::ServerReflectionRequest::descriptor()->file()->CopyTo(&own);
  // A descriptor set may already have brought this file; its copy is then kept.
  if (service->encoded_files_.count(own.name()) == 0) service->add_file(own.SerializeAsString());
  service->services_ = std::move(services);
  return service;
}

bool ReflectionService::add_file(const std::string& encoded) {
  FileDescriptorProto proto;
  if (!proto.ParseFromString(encoded)) return false;
  // Building comes before storing, so a file the pool rejects leaves no bytes behind in the map.
  if (pool_.BuildFile(proto) == nullptr) return false;
  encoded_files_[proto.name()] = encoded;
  return true;
}

// Walks the imports depth first with an explicit stack, the requested file coming out first. If it
// imports a and b, the output is the file, a, a's own imports, then b.
void ReflectionService::add_file_with_dependencies(const FileDescriptor* file,
                                                   rpb::FileDescriptorResponse* out) const {
  std::set<std::string> seen;
  std::vector<const FileDescriptor*> pending{file};
  while (!pending.empty()) {
    const FileDescriptor* f = pending.back();
    pending.pop_back();
    // A file imported along several paths is sent once.
    if (!seen.insert(f->name()).second) continue;
    auto it = encoded_files_.find(f->name());
    if (it != encoded_files_.end()) out->add_file_descriptor_proto(it->second);
    // Pushed in reverse, so that the first import is the next one popped.
    for (int i = f->dependency_count() - 1; i >= 0; --i) pending.push_back(f->dependency(i));
  }
}

rpb::ServerReflectionResponse ReflectionService::answer(
    const rpb::ServerReflectionRequest& request) const {
  rpb::ServerReflectionResponse response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  switch (request.message_request_case()) {
    case rpb::ServerReflectionRequest::kListServices:
      for (const auto& name : services_) {
        response.mutable_list_services_response()->add_service()->set_name(name);
      }
      break;
    case rpb::ServerReflectionRequest::kFileByFilename: {
      const FileDescriptor* file = pool_.FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        set_error(response, grpc::StatusCode::NOT_FOUND, "File not found.");
      } else {
        add_file_with_dependencies(file, response.mutable_file_descriptor_response());
      }
      break;
    }
    case rpb::ServerReflectionRequest::kFileContainingSymbol: {
      const FileDescriptor* file = pool_.FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) {
        set_error(response, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      } else {
        add_file_with_dependencies(file, response.mutable_file_descriptor_response());
      }
      break;
    }
    case rpb::ServerReflectionRequest::kFileContainingExtension:
      set_error(response, grpc::StatusCode::NOT_FOUND, "Extension not found.");
      break;
    case rpb::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = pool_.FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        set_error(response, grpc::StatusCode::NOT_FOUND, "Type not found.");
      } else {
        response.mutable_all_extension_numbers_response()->set_base_type_name(type->full_name());
      }
      break;
    }
    // Also reached when the request sets none of the message fields.
    default:
      set_error(response, grpc::StatusCode::INVALID_ARGUMENT, "Invalid MessageRequest.");
  }
  return response;
}

grpc::ServerBidiReactor<rpb::ServerReflectionRequest, rpb::ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* /*context*/) {
  return new ReflectionReactor(*this);
}

}  // namespace brivel
