#include "lambda_server/tls_config.h"

#include <fcntl.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "logging/logging.h"
#include "util/quote.h"

namespace brivel::tls {

namespace {

using logging::kTargetMain;
using logging::Level;

// Certificates and keys are a few kilobytes; the cap keeps a setting that
// names something else (a device, a huge file) from filling memory.
constexpr std::size_t kMaxPemBytes = 1 << 20;
constexpr auto kPollInterval = std::chrono::seconds(1);
// How often gRPC's provider looks at our snapshot files; its minimum.
constexpr unsigned kProviderRefreshSeconds = 1;

using settings::FileSetting;

// The file's bytes. Non-blocking open and the regular-file check keep a
// FIFO or a device from stalling start-up.
Result<std::string> read_pem_file(const FileSetting& file) {
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Status::FailedPrecondition("cannot read " + file.describe() + ": " +
                                      std::strerror(errno));
  struct stat info {};
  std::string text;
  Status status;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status = Status::FailedPrecondition("cannot read " + file.describe() + ": not a regular file");
  } else {
    char buffer[16384];
    while (status.ok()) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = Status::FailedPrecondition("cannot read " + file.describe() + ": " +
                                            std::strerror(errno));
      } else if (n == 0) {
        break;
      } else if (text.size() + static_cast<std::size_t>(n) > kMaxPemBytes) {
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
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    certificates.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return certificates;
}

// A file of one or more PEM certificates (a CA bundle).
Result<std::string> read_certificates(const FileSetting& file) {
  Result<std::string> text = read_pem_file(file);
  if (!text.ok()) return text.status();
  if (parse_certificates(*text).empty()) {
    return Status::FailedPrecondition(file.describe() + " holds no PEM certificate");
  }
  return text;
}

// A certificate chain and its key; the key must belong to the chain's first
// certificate. Messages name the files, never what the key file holds.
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
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();
  if (!key) {
    return Status::FailedPrecondition(key_file.describe() +
                                      " holds no unencrypted PEM private key");
  }
  bool matches = X509_check_private_key(certificates.front().get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches) {
    return Status::FailedPrecondition("the private key in " + key_file.describe() +
                                      " does not match the certificate in " + cert_file.describe());
  }
  return KeyPair{std::move(*chain), std::move(*key_text)};
}

}  // namespace

// PEM text in a memory file that gRPC's provider reads through a fixed
// path, /proc/self/fd/N. Publishing a new text fills a fresh memory file
// and moves it onto N with dup2(2), so a reader sees the old text or the
// new one, never a mix. Each text gets a later modification time (whole
// seconds, the provider's granularity): the provider compares the times
// before and after it reads, and reads again if they differ. No file is
// written to disk, so a read-only root file system is no obstacle.
class ServerTls::Snapshot {
 public:
  ~Snapshot() {
    if (slot_ >= 0) ::close(slot_);
  }

  Status publish(const std::string& text) {
    int fd = ::memfd_create("brivel-tls", MFD_CLOEXEC);
    if (fd < 0) return failure("memfd_create");
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure("write", fd);
      written += static_cast<std::size_t>(n);
    }
    mtime_ = std::max<std::time_t>(std::time(nullptr), mtime_ + 1);
    timespec times[2] = {{0, UTIME_OMIT}, {mtime_, 0}};
    if (::futimens(fd, times) != 0) return failure("futimens", fd);
    if (slot_ < 0) {
      slot_ = fd;
      return Status::Ok();
    }
    if (::dup3(fd, slot_, O_CLOEXEC) < 0) return failure("dup3", fd);
    ::close(fd);
    return Status::Ok();
  }

  std::string path() const { return "/proc/self/fd/" + std::to_string(slot_); }

 private:
  static Status failure(const char* call, int fd = -1) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Status::FailedPrecondition(std::string("cannot stage the TLS certificate: ") + call +
                                      ": " + std::strerror(err));
  }

  int slot_ = -1;
  std::time_t mtime_ = 0;
};

Result<StoreTls> read_store_tls(const settings::StoreSettings& store) {
  StoreTls tls;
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

ServerTls::ServerTls(settings::ServerTlsFiles files) : files_(std::move(files)) {}

Result<std::unique_ptr<ServerTls>> ServerTls::start(const settings::ServerTlsFiles& files) {
  std::unique_ptr<ServerTls> tls(new ServerTls(files));
  tls->identity_ = std::make_unique<Snapshot>();
  if (tls->requires_client_certificate()) tls->client_ca_ = std::make_unique<Snapshot>();
  Status loaded = tls->load_and_publish();
  if (!loaded.ok()) return loaded;
  // The provider reads the snapshots through /proc; without it gRPC would
  // find no certificate and refuse every handshake.
  if (::access(tls->identity_->path().c_str(), R_OK) != 0) {
    return Status::FailedPrecondition(
        "cannot stage the TLS certificate: " + tls->identity_->path() + " is not readable");
  }

  std::string identity_path = tls->identity_->path();
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      identity_path, identity_path, tls->client_ca_ ? tls->client_ca_->path() : std::string(),
      kProviderRefreshSeconds);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (tls->client_ca_) {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  } else {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  tls->credentials_ = grpc::experimental::TlsServerCredentials(options);
  tls->watcher_ = std::thread([raw = tls.get()] { raw->watch(); });
  return tls;
}

ServerTls::~ServerTls() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

// Reads the files; when they differ from the last look and pass the
// checks, publishes them. Returns why they could not be used.
Status ServerTls::load_and_publish() {
  Result<KeyPair> pair = read_key_pair(files_.identity.certificate, files_.identity.key);
  Result<std::string> ca = std::string();
  if (client_ca_) ca = read_certificates(*files_.client_ca);

  // Compared whole (a few kilobytes): a renewal may keep sizes and times.
  std::string seen =
      pair.ok() ? pair->certificate_chain + pair->private_key : pair.status().message;
  seen += ca.ok() ? *ca : ca.status().message;
  if (seen == seen_) return Status::Ok();
  seen_ = std::move(seen);
  if (!pair.ok()) return pair.status();
  if (!ca.ok()) return ca.status();

  // One file holds key and chain, so that they change together; OpenSSL's
  // PEM readers skip the blocks of the other kind.
  Status published = identity_->publish(pair->private_key + "\n" + pair->certificate_chain);
  if (published.ok() && client_ca_) published = client_ca_->publish(*ca);
  return published;
}

void ServerTls::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kPollInterval, [this] { return stopping_; })) {
    std::string before = seen_;
    Status status = load_and_publish();
    if (seen_ == before) continue;
    if (status.ok()) {
      logging::write(Level::kInfo, kTargetMain,
                     "TLS certificate files changed: new connections get the new certificate");
    } else {
      logging::write(Level::kWarn, kTargetMain,
                     "TLS certificate files changed but cannot be used; new connections keep "
                     "the previous certificate",
                     {{"e", status.message}});
    }
  }
}

}  // namespace brivel::tls
