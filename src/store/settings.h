#pragma once
// Where the store is and how to reach it: STORE_URL's syntax and the TLS
// files the store connection reads.
#include <string>
#include <string_view>

#include "util/environment.h"
#include "util/status.h"

namespace brivel::store {

// The trusted roots when SSL_CERT_FILE is unset or empty.
inline constexpr const char* kSystemRootBundle = "/etc/ssl/certs/ca-certificates.crt";

// Where the store is, parsed from STORE_URL's syntax.
struct StoreAddress {
  std::string text;    // as configured
  std::string scheme;  // empty for an authority-only address
  std::string host;    // without brackets for IPv6 literals
  std::string target;  // what the gRPC channel dials: host:port
  bool tls = false;    // https://
};

// Parses STORE_URL's value as a URI: [scheme "://"] authority [path].
Result<StoreAddress> parse_store_address(std::string_view text);

// The store connection. Connecting reads the system's roots first and then
// reports the parts' errors one by one, in this order, with the files of
// each read before the next part is looked at.
struct StoreSettings {
  Result<StoreAddress> address;                           // STORE_URL
  std::string root_bundle;                                // SSL_CERT_FILE, or the system's bundle
  settings::OptionalFile extra_roots;                     // STORE_CA_FILE
  Result<std::optional<settings::KeyPairFiles>> identity;  // STORE_TLS_CERT_FILE, STORE_TLS_KEY_FILE
};

// The store settings for the store at `url` (STORE_URL's value, or a
// tool's flag).
StoreSettings read_settings(const settings::Lookup& lookup, std::string_view url);

// SSL_CERT_FILE when set and not empty, else the system's bundle.
std::string root_bundle_path(const settings::Lookup& lookup);

}  // namespace brivel::store
