#pragma once
// Settings read from environment variables: the lookup they go through,
// the files they name, and the strict port text they share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel::settings {

// A variable's value, or nullopt when it is unset.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// The process's environment.
Lookup process_environment();

// A setting that names a file: the variable, for messages, and the path.
struct FileSetting {
  const char* variable;
  std::string path;

  // `TLS_CERT_FILE "/etc/brivel/tls.crt"`
  std::string describe() const;
};

// Unset, a path, or the error of a variable set but empty.
using OptionalFile = Result<std::optional<FileSetting>>;

// A certificate chain (leaf first) and the private key of its leaf.
struct KeyPairFiles {
  FileSetting certificate;
  FileSetting key;
};

// Set but empty is an error: a TLS setting that was meant to be given must
// not turn TLS off quietly.
OptionalFile read_file_setting(const Lookup& lookup, const char* name);

// A certificate and its key, both set or neither.
Result<std::optional<KeyPairFiles>> pair_key_files(const std::optional<FileSetting>& cert,
                                                   const std::optional<FileSetting>& key,
                                                   const char* cert_variable,
                                                   const char* key_variable);

// Both variables read, then paired as above.
Result<std::optional<KeyPairFiles>> read_key_pair_files(const Lookup& lookup,
                                                        const char* cert_variable,
                                                        const char* key_variable);

// Strict port text: ASCII digits only, 0..65535, no blanks or signs.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace brivel::settings
