#pragma once
// The file sink of the service and of `brivel-run --store`: generated
// files go to the Store service.
#include "file_generation/file_sink.h"
#include "store/store_client.h"

namespace brivel::store {

class StoreFileSink final : public FileSink {
 public:
  explicit StoreFileSink(StoreChannel channel) : channel_(std::move(channel)) {}

  // FindFileInfos with the query as filter; store statuses pass through.
  Result<std::optional<FileRecord>> find_file(const FileQuery& query) override;
  // StreamUploadedFile with the whole contents in one message.
  Result<FileRecord> upload(std::string_view filename, std::string_view contents) override;

 private:
  StoreChannel channel_;
};

// The store's record as the runtime sees it.
FileRecord file_record(const pb::FileInfo& info);

}  // namespace brivel::store
