/*
 * Turns the file sink's lookup and upload into blocking store calls, and the protobuf replies back
 * into FileRecord values. Both methods hand on a failed call's status as it came. They share only
 * the channel, so neither needs the other to have run first.
 */
#include "store/file_sink.h"

#include <vector>

namespace brivel::store {

FileRecord file_record(const pb::FileInfo& info) {
  return FileRecord{info.id(), info.filename(), info.size()};
}

Result<std::optional<FileRecord>> StoreFileSink::find_file(const FileQuery& query) {
  pb::FindFileInfosRequest request;
  auto* filter = request.mutable_filter();
  filter->set_filename(std::string(query.filename));
  filter->set_hash(std::string(query.md5));
  filter->set_length(query.length);
  // Each store call goes out on a client of its own over a copy of the
  // channel; all copies share the one connection.
  auto found = StoreClient(channel_).find_file_infos_blocking(request);
  if (!found.ok()) return std::move(found).status();
  // No match is a success with an empty optional, which callers can tell from a failed call. Of
  // several matches the first is taken.
  if (found->file_infos_size() == 0) return std::optional<FileRecord>();
  return std::optional<FileRecord>(file_record(found->file_infos(0)));
}

Result<FileRecord> StoreFileSink::upload(std::string_view filename, std::string_view contents) {
  pb::StreamUploadedFileRequest upload;
  auto* record = upload.mutable_file_info();
  record->set_size(static_cast<uint32_t>(contents.size()));
  record->set_filename(std::string(filename));
  upload.set_chunk(std::string(contents));
  std::vector<pb::StreamUploadedFileRequest> stream;
  stream.push_back(std::move(upload));
  auto stored = StoreClient(channel_).stream_uploaded_file_blocking(std::move(stream));
  if (!stored.ok()) return std::move(stored).status();
  // Without this check, protobuf would supply a default record and the upload would seem stored.
  if (!stored->has_file_info()) {
    return Status::Internal("the store answered StreamUploadedFile without a file_info record");
  }
  return file_record(stored->file_info());
}

}  // namespace brivel::store
