#pragma once
// Certificates for TLS tests, made with the openssl command into a test's
// temporary directory: a CA, and leaves it signs that are valid for
// localhost, 127.0.0.1 and ::1 as both server and client.
#include <string>

#include "subprocess.h"

namespace brivel::testing {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (unencrypted)
};

class TestCa {
 public:
  // A new CA whose files are `name`.crt and `name`.key in `dir`.
  TestCa(const TempDir& dir, const std::string& name);
  const CertFiles& files() const { return files_; }
  // A new leaf signed by this CA, as `name`.crt and `name`.key in the dir.
  CertFiles issue(const std::string& name) const;

 private:
  const TempDir& dir_;
  CertFiles files_;
};

// Replaces `path` the way secret volumes do: a new file renamed over it.
void replace_file(const std::string& path, const std::string& text);

}  // namespace brivel::testing
