/*
 * Produces short-lived EC certificates by running the openssl command. Constructing a CA writes
 * the shared config file and the CA's own pair into the directory; issuing a leaf reads both
 * again, so those files must stay in place. A separate helper swaps a file's contents by rename.
 */
#include "test_certs.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace brivel::testing {

namespace {

// Extensions for the two kinds; req needs a distinguished_name section even
// when -subj gives the name.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
)";

// Waits with run_command's default timeout; a run killed for taking too long yields -1 and so
// throws as well.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  CommandResult r = run_command(args);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

void replace_file(const std::string& path, const std::string& text) {
  std::string staged = path + ".new";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the rename. Readers of `path` then find either the old file or the new one, never a partial
  // text.
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << text;
  if (std::rename(staged.c_str(), path.c_str()) != 0) throw std::runtime_error("rename " + path);
}

// Only a reference to `dir` is kept, so the TempDir must outlive this object.
TestCa::TestCa(const TempDir& dir, const std::string& name)
    : dir_(dir), files_{dir.file(name + ".crt"), dir.file(name + ".key")} {
  std::ofstream(dir.file("openssl.cnf"), std::ios::trunc) << kConfig;
  openssl({"req", "-x509", "-config", dir.file("openssl.cnf"), "-extensions", "ca", "-newkey", "ec",
           "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
           "/CN=" + name, "-keyout", files_.key, "-out", files_.cert});
}

CertFiles TestCa::issue(const std::string& name) const {
  CertFiles leaf{dir_.file(name + ".crt"), dir_.file(name + ".key")};
  // -CA and -CAkey make the CA sign the new certificate; without them -x509 would produce a
  // self-signed one.
  openssl({"req",         "-x509",
           "-config",     dir_.file("openssl.cnf"),
           "-extensions", "leaf",
           "-CA",         files_.cert,
           "-CAkey",      files_.key,
           "-newkey",     "ec",
           "-pkeyopt",    "ec_paramgen_curve:prime256v1",
           "-nodes",      "-days",
           "2",           "-subj",
           "/CN=" + name, "-keyout",
           leaf.key,      "-out",
           leaf.cert});
  return leaf;
}

}  // namespace brivel::testing
