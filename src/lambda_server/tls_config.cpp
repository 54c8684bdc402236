#include "lambda_server/tls_config.h"

#include <fcntl.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "logging/logging.h"
#include "store/tls.h"
#include "util/quote.h"

namespace brivel::tls {

namespace {

using logging::kTargetMain;
using logging::Level;

constexpr auto kPollInterval = std::chrono::seconds(1);
// How often gRPC's provider looks at our snapshot files; its minimum.
constexpr unsigned kProviderRefreshSeconds = 1;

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
  Result<store::KeyPair> pair = store::read_key_pair(files_.identity.certificate, files_.identity.key);
  Result<std::string> ca = std::string();
  if (client_ca_) ca = store::read_certificates(*files_.client_ca);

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
