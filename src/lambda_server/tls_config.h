#pragma once
// TLS of the service port: its PEM files, checked before anything listens
// (with the store module's PEM readers), and followed as they are renewed.
#include <grpcpp/security/server_credentials.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lambda_server/settings.h"
#include "util/status.h"

namespace brivel::tls {

// The service port's credentials. The files are checked at start-up; from
// then on a thread re-reads them every second, and a new set that passes
// the same checks is handed to gRPC's file-watching certificate provider,
// so new connections get it within about two seconds while open ones keep
// theirs. A set that fails the checks (a key from another certificate, a
// file half written) is logged and skipped: the last good set stays.
class ServerTls {
 public:
  static Result<std::unique_ptr<ServerTls>> start(const settings::ServerTlsFiles& files);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  std::shared_ptr<grpc::ServerCredentials> credentials() const { return credentials_; }
  bool requires_client_certificate() const { return files_.client_ca.has_value(); }

 private:
  class Snapshot;
  explicit ServerTls(settings::ServerTlsFiles files);
  Status load_and_publish();
  void watch();

  settings::ServerTlsFiles files_;
  std::unique_ptr<Snapshot> identity_;   // key and certificate chain in one file
  std::unique_ptr<Snapshot> client_ca_;  // null without TLS_CLIENT_CA_FILE
  // What the files held at the last look, usable or not, so that a bad set
  // is reported once rather than every second.
  std::string seen_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace brivel::tls
