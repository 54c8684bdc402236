#pragma once
// The local runner's file sink: generated files kept in memory and, with a
// folder, written there one file per upload (named by the record's id) with
// manifest.json listing their records. Follows the store's duplicate rule:
// the same name and contents give back the same record, also across runs
// into the same folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_generation/file_sink.h"

namespace brivel::run {

struct LocalFile {
  FileRecord record;
  std::string md5;       // raw digest bytes
  std::string contents;  // kept only without a folder (test mode)
};

class LocalFiles final : public FileSink {
 public:
  // In memory only: test mode, where each case checks what it generated.
  LocalFiles() = default;
  // Into `folder` (made on the first upload); reads the manifest already
  // there, if any.
  static Result<LocalFiles> in_folder(std::filesystem::path folder);

  Result<std::optional<FileRecord>> find_file(const FileQuery& query) override;
  Result<FileRecord> upload(std::string_view filename, std::string_view contents) override;

  // In the order they were first uploaded.
  const std::vector<LocalFile>& files() const { return files_; }

 private:
  Status write_manifest() const;

  std::optional<std::filesystem::path> folder_;
  std::vector<LocalFile> files_;
};

inline constexpr const char* kManifestName = "manifest.json";

}  // namespace brivel::run
