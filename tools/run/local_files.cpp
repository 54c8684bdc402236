/*
 * Stores the files a local run generates and remembers them in a list of records. in_folder fills
 * that list from an existing manifest, find_file searches it by name, digest and size, and upload
 * adds to it and rewrites the manifest. With a folder, contents go to disk; without one they stay
 * in the record. upload does not look for an earlier equal file, so a caller that wants the
 * existing record must ask find_file first.
 */
#include "run/local_files.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "json/reader.h"
#include "json/writer.h"

namespace brivel::run {

namespace {

namespace fs = std::filesystem;

// Hashes `a` followed by `b` as one run of bytes and returns the raw 16-byte digest, or an empty
// string when a step of OpenSSL fails.
std::string md5_of(std::string_view a, std::string_view b = {}) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  // Freeing a null context is allowed, so the failed allocation needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  // The length is passed because a raw digest may contain zero bytes.
  return ok ? std::string(reinterpret_cast<const char*>(digest), size) : std::string();
}

std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up shift to an index of 0 to 15 instead of a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// The inverse of hex(): takes lowercase digits only, and refuses an odd length or any other
// character.
std::optional<std::string> unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// A file's id depends on its name and contents only, so that a rerun gives
// the same ids: the digest of both, written like the store's ids.
std::string file_id(std::string_view filename, std::string_view contents) {
  // The zero byte keeps name and contents apart: without it, "ab" with "c" would get the same id
  // as "a" with "bc".
  std::string digest = hex(md5_of(std::string(filename) + '\0', contents));
  // Each position counts the dashes already put in, so the order must stay ascending: 32 digits
  // become groups of 8, 4, 4, 4 and 12.
  for (std::size_t at : {8, 13, 18, 23}) digest.insert(at, 1, '-');
  return digest;
}

json::Value manifest_entry(const LocalFile& file) {
  json::Object entry;
  entry.set("id", file.record.id);
  entry.set("filename", file.record.filename);
  entry.set("size", static_cast<std::uint64_t>(file.record.size));
  entry.set("md5", hex(file.md5));
  return entry;
}

// Gives nullopt unless all four members are there with the right type; other members are ignored.
// The bound on the size makes the later cast to 32 bits lossless.
std::optional<LocalFile> read_entry(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const json::Object& o = entry.as_object();
  const json::Value* id = o.find("id");
  const json::Value* filename = o.find("filename");
  const json::Value* size = o.find("size");
  const json::Value* md5 = o.find("md5");
  if (!id || !id->is_string() || !filename || !filename->is_string() || !size ||
      size->type() != json::Value::Type::kUnsigned || size->as_unsigned() > UINT32_MAX || !md5 ||
      !md5->is_string()) {
    return std::nullopt;
  }
  auto digest = unhex(md5->as_string());
  if (!digest) return std::nullopt;
  return LocalFile{{id->as_string(), filename->as_string(), static_cast<uint32_t>(size->as_unsigned())},
                   *digest, {}};
}

}  // namespace

Result<LocalFiles> LocalFiles::in_folder(fs::path folder) {
  std::error_code ec;
  LocalFiles files;
  files.folder_ = folder;
  fs::path manifest = folder / kManifestName;
  // No manifest means an empty list, and the folder is not made here.
  if (!fs::exists(manifest, ec)) return files;
  std::ifstream in(manifest, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  bool ok = parsed.ok() && parsed->is_array();
  if (ok) {
    for (const json::Value& entry : parsed->as_array()) {
      auto file = read_entry(entry);
      if (!file) {
        ok = false;
        break;
      }
      files.files_.push_back(std::move(*file));
    }
  }
  // One bad entry refuses the whole manifest. Going on with a partial list would lose the other
  // entries at the next upload, which writes the manifest anew from files_.
  if (!ok) return Status::Internal(manifest.string() + " is not a manifest of generated files");
  return files;
}

Result<std::optional<FileRecord>> LocalFiles::find_file(const FileQuery& query) {
  for (const LocalFile& file : files_) {
    if (file.record.filename == query.filename && file.md5 == query.md5 &&
        file.record.size == query.length) {
      return std::optional<FileRecord>(file.record);
    }
  }
  // Finding nothing is a success with an empty optional, not an error.
  return std::optional<FileRecord>();
}

Result<FileRecord> LocalFiles::upload(std::string_view filename, std::string_view contents) {
  LocalFile file{{file_id(filename, contents), std::string(filename),
                  static_cast<uint32_t>(contents.size())},
                 md5_of(contents), {}};
  if (folder_) {
    // Made on the first upload, so that a run that generates nothing leaves
    // no trace.
    std::error_code ec;
    fs::create_directories(*folder_, ec);
    if (ec) return Status::Internal("cannot make the folder " + folder_->string() + ": " + ec.message());
    // Named by the id: the lambda's file name may hold any text.
    std::ofstream out(*folder_ / file.record.id, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // The stream buffers its writes, so a full disk may only show at the flush.
    if (!out.flush()) return Status::Internal("cannot write " + (*folder_ / file.record.id).string());
  } else {
    file.contents = std::string(contents);
  }
  // Added only after the contents are on disk, so the manifest never lists a file whose write
  // failed.
  files_.push_back(std::move(file));
  if (Status s = write_manifest(); !s.ok()) return s;
  // `file` has been moved from, so the record is read from the list.
  return files_.back().record;
}

Status LocalFiles::write_manifest() const {
  if (!folder_) return Status::Ok();
  json::Array entries;
  for (const LocalFile& file : files_) entries.push_back(manifest_entry(file));
  fs::path manifest = *folder_ / kManifestName;
  std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
  out << json::write(json::Value(std::move(entries))) << "\n";
  if (!out.flush()) return Status::Internal("cannot write " + manifest.string());
  return Status::Ok();
}

}  // namespace brivel::run
