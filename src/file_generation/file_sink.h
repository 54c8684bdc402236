#pragma once
// What a lambda run needs of a file store: look a file up by name, MD5
// digest and length, and upload a new one. The service's sink is the store
// client; the local runner writes into a folder.
//
// Both calls may block the calling thread (or park its fiber) until the
// store answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel {

// The store's record of one file.
struct FileRecord {
  std::string id;
  std::string filename;
  uint32_t size = 0;
};

// The duplicate check's question: a file with exactly these.
struct FileQuery {
  std::string_view filename;
  std::string_view md5;  // raw digest bytes
  uint32_t length = 0;
};

class FileSink {
 public:
  virtual ~FileSink() = default;

  // The first stored file that matches, or nullopt.
  virtual Result<std::optional<FileRecord>> find_file(const FileQuery& query) = 0;

  // Stores `contents` under `filename` and answers the new record.
  virtual Result<FileRecord> upload(std::string_view filename, std::string_view contents) = 0;
};

}  // namespace brivel
