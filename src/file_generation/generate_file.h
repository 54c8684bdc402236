#pragma once
// Writing generated files into a file sink: the store in the service (and
// with `brivel-run --store`), a local folder in `brivel-run`.
//
// These block the calling thread while the sink answers; they are called
// from the threads that run lambdas, never from gRPC's own threads.
#include <string_view>

#include "file_generation/file_sink.h"
#include "util/status.h"

namespace brivel::gotmpl {
class Value;
}
namespace brivel::helmish {
class TemplateCache;
}

namespace brivel {

// Stores `contents` under `filename` unless the sink already holds a file
// with the same name, MD5 digest and length, in which case that record is
// returned and nothing is uploaded. The sink's statuses pass through
// unchanged.
Result<FileRecord> generate_file_from_contents(FileSink& files, std::string_view filename,
                                               std::string_view contents);

// Renders the template against `data` and stores the result as above. A
// template that fails to parse or render never reaches the sink. Parsed
// templates come from `templates` when given.
Result<FileRecord> generate_file_from_helm_template(FileSink& files, std::string_view filename,
                                                    std::string_view template_text,
                                                    const gotmpl::Value& data,
                                                    helmish::TemplateCache* templates = nullptr);

}  // namespace brivel
