#pragma once
// The store connection's TLS: the trusted roots, STORE_CA_FILE's extra
// roots and the client identity, read from PEM files and checked with
// OpenSSL before anything connects. The PEM readers serve the service
// port's TLS as well.
#include <optional>
#include <string>

#include "store/settings.h"
#include "util/environment.h"
#include "util/status.h"

namespace brivel::store {

// A certificate chain (leaf first) and the private key of its leaf, as PEM
// text, checked to belong together.
struct KeyPair {
  std::string certificate_chain;
  std::string private_key;
};

// The file's bytes, at most 1 MiB. Non-blocking open and the regular-file
// check keep a FIFO or a device from stalling start-up.
Result<std::string> read_pem_file(const settings::FileSetting& file);

// A file of one or more PEM certificates (a CA bundle).
Result<std::string> read_certificates(const settings::FileSetting& file);

// A certificate chain and its key; the key must belong to the chain's first
// certificate. Messages name the files, never what the key file holds.
Result<KeyPair> read_key_pair(const settings::FileSetting& cert_file,
                              const settings::FileSetting& key_file);

// The trusted roots in the bundle at `path` as PEM text. Fails when the
// bundle is missing, unreadable or holds no certificate.
Result<std::string> load_root_certificates(const std::string& path);

// What the store connection adds to today's TLS: STORE_CA_FILE and
// STORE_TLS_CERT_FILE with STORE_TLS_KEY_FILE. Empty when unset.
struct StoreTls {
  std::string extra_roots;          // PEM certificates, appended to the OS roots
  std::optional<KeyPair> identity;  // presented when the store asks for one
};
// Reads and checks the files the store settings name; an error in the
// settings themselves is reported as the files are reached.
Result<StoreTls> read_store_tls(const StoreSettings& store);

}  // namespace brivel::store
