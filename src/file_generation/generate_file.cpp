#include "file_generation/generate_file.h"

#include <openssl/evp.h>

#include <cstdint>
#include <limits>

#include "file_generation/helmish.h"
#include "metrics/metrics.h"

namespace brivel {

namespace {

// Fetched once: handing EVP_md5() to each digest makes OpenSSL 3 look the
// algorithm up in its provider store again on every call.
const EVP_MD* md5_algorithm() {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

Result<std::string> md5_digest(std::string_view contents) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* md5 = md5_algorithm();
  if (md5 == nullptr || EVP_Digest(contents.data(), contents.size(), digest, &size, md5, nullptr) != 1) {
    // Without the digest the duplicate check would ask the wrong question.
    return Status::Internal("cannot compute the MD5 digest of the generated file");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

Result<FileRecord> generate_file_from_contents(FileSink& files, std::string_view filename,
                                               std::string_view contents) {
  // Sizes travel as unsigned 32-bit numbers; larger contents cannot be
  // described to the store at all.
  if (contents.size() > std::numeric_limits<uint32_t>::max()) {
    return Status::InvalidArgument(
        "generated file is too large: " + std::to_string(contents.size()) +
        " bytes, the limit is 4294967295 bytes");
  }
  const auto length = static_cast<uint32_t>(contents.size());
  auto digest = md5_digest(contents);
  if (!digest.ok()) return std::move(digest).status();

  auto found = files.find_file(FileQuery{filename, *digest, length});
  if (!found.ok()) return std::move(found).status();
  if (found->has_value()) {
    metrics::count_deduplicated_upload();
    return std::move(**found);
  }
  auto stored = files.upload(filename, contents);
  if (stored.ok()) metrics::count_upload();
  return stored;
}

Result<FileRecord> generate_file_from_helm_template(FileSink& files, std::string_view filename,
                                                    std::string_view template_text,
                                                    const gotmpl::Value& data,
                                                    helmish::TemplateCache* templates) {
  Result<std::string> rendered = helmish::generate(template_text, data, templates);
  if (!rendered.ok()) return std::move(rendered).status();
  return generate_file_from_contents(files, filename, *rendered);
}

}  // namespace brivel
