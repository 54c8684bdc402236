/*
 * Loads PEM text from disk and has OpenSSL parse it before handing it on, so a bad file surfaces
 * as a FailedPrecondition that names the setting or the path. read_pem_file does the bounded read,
 * and read_certificates and read_key_pair add their checks on top. They return the original text;
 * the parsed objects serve only as proof and are freed on return. read_store_tls runs both from
 * the store settings and stops at the first error, while load_root_certificates takes a plain path
 * and reads it through a stream.
 */
#include "store/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace brivel::store {

namespace {

using settings::FileSetting;

// Certificates and keys are a few kilobytes; the cap keeps a setting that
// names something else (a device, a huge file) from filling memory.
constexpr std::size_t kMaxPemBytes = 1 << 20;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads straight from the string's buffer without copying it, so `text` must outlive the
// BIO. The cast to int cannot overflow because the callers pass text that read_pem_file has
// capped.
BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses to ask for a passphrase: an encrypted key cannot be used
// unattended, and OpenSSL would otherwise prompt on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// The PEM certificates in `text`, in order; empty when there is none.
std::vector<X509Ptr> parse_certificates(const std::string& text) {
  std::vector<X509Ptr> certificates;
  BioPtr bio = memory_bio(text);
  // Each call continues where the last one stopped and skips text outside the PEM blocks. The loop
  // ends at the first null, be it the end of the text or a block that fails to parse.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    certificates.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return certificates;
}

}  // namespace

Result<std::string> read_pem_file(const FileSetting& file) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread.
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Status::FailedPrecondition("cannot read " + file.describe() + ": " +
                                      std::strerror(errno));
  struct stat info {};
  std::string text;
  Status status;
  // fstat asks about the open descriptor, not the path, so the file checked is the file read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status = Status::FailedPrecondition("cannot read " + file.describe() + ": not a regular file");
  } else {
    char buffer[16384];
    // Failures set `status` instead of returning, so every way out of the loop passes the close
    // below. A read interrupted by a signal is simply repeated.
    while (status.ok()) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = Status::FailedPrecondition("cannot read " + file.describe() + ": " +
                                            std::strerror(errno));
      } else if (n == 0) {
        break;
      } else if (text.size() + static_cast<std::size_t>(n) > kMaxPemBytes) {
        // The size is tested before the append, so `text` never grows past the cap: a file of
        // exactly 1048576 bytes passes, one byte more fails.
        status =
            Status::FailedPrecondition("cannot read " + file.describe() + ": larger than 1 MiB");
      } else {
        text.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (!status.ok()) return status;
  return text;
}

Result<std::string> read_certificates(const FileSetting& file) {
  Result<std::string> text = read_pem_file(file);
  if (!text.ok()) return text.status();
  // The parse is only a test. The caller gets the whole file, including any text around the
  // certificates.
  if (parse_certificates(*text).empty()) {
    return Status::FailedPrecondition(file.describe() + " holds no PEM certificate");
  }
  return text;
}

// Both files are read before either is parsed, so an unreadable key file is reported ahead of a
// certificate file without certificates.
Result<KeyPair> read_key_pair(const FileSetting& cert_file, const FileSetting& key_file) {
  Result<std::string> chain = read_pem_file(cert_file);
  if (!chain.ok()) return chain.status();
  Result<std::string> key_text = read_pem_file(key_file);
  if (!key_text.ok()) return key_text.status();

  std::vector<X509Ptr> certificates = parse_certificates(*chain);
  if (certificates.empty()) {
    return Status::FailedPrecondition(cert_file.describe() + " holds no PEM certificate");
  }
  BioPtr bio = memory_bio(*key_text);
  // For an encrypted key the callback's -1 makes the read fail, so it ends in the same null, and
  // the same message, as a file without a key.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  // OpenSSL's error queue belongs to the thread; an entry left here could be mistaken for the
  // failure of a later TLS call on it.
  ERR_clear_error();
  if (!key) {
    return Status::FailedPrecondition(key_file.describe() +
                                      " holds no unencrypted PEM private key");
  }
  // Compares the key with the public key in the first certificate, which is why the leaf must lead
  // the chain. A mismatch also queues an error, cleared next.
  bool matches = X509_check_private_key(certificates.front().get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches) {
    return Status::FailedPrecondition("the private key in " + key_file.describe() +
                                      " does not match the certificate in " + cert_file.describe());
  }
  // `bio` still points at the key text's buffer, but nothing reads it again, and freeing a
  // read-only memory BIO leaves the buffer alone.
  return KeyPair{std::move(*chain), std::move(*key_text)};
}

Result<std::string> load_root_certificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::FailedPrecondition("no trusted root certificates: cannot read " + path);
  }
  std::stringstream buffer;
  // An empty file inserts nothing and leaves `pem` empty, so it ends in the count check below.
  buffer << in.rdbuf();
  std::string pem = buffer.str();

  // Count the certificates that actually parse; a bundle without any is as
  // good as none (gRPC would otherwise fall back to roots of its own).
  int count = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  if (count == 0) {
    return Status::FailedPrecondition("no trusted root certificates found in " + path);
  }
  return pem;
}

Result<StoreTls> read_store_tls(const StoreSettings& store) {
  StoreTls tls;
  // The setting is a Result around an optional: an error is passed on, an empty optional means
  // unset, and the double dereference below reaches the file itself.
  if (!store.extra_roots.ok()) return store.extra_roots.status();
  if (*store.extra_roots) {
    Result<std::string> roots = read_certificates(**store.extra_roots);
    if (!roots.ok()) return roots.status();
    tls.extra_roots = std::move(*roots);
  }
  if (!store.identity.ok()) return store.identity.status();
  if (*store.identity) {
    Result<KeyPair> pair = read_key_pair((*store.identity)->certificate, (*store.identity)->key);
    if (!pair.ok()) return pair.status();
    tls.identity = std::move(*pair);
  }
  return tls;
}

}  // namespace brivel::store
