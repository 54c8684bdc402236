/*
 * Turns environment variables into checked settings. Text comes in through a Lookup,
 * read_file_setting ties the path to its variable's name so later errors can cite it, and
 * pair_key_files enforces that a certificate and key come together. The results keep three
 * outcomes apart: an error, an empty optional for unset, and a value.
 */
#include "util/environment.h"

#include <cstdlib>

#include "util/quote.h"

namespace brivel::settings {

namespace {

Status missing_partner(const char* cert_variable, const char* key_variable, const char* missing) {
  return Status::InvalidArgument(std::string(missing) + " is not set: " + cert_variable + " and " +
                                 key_variable + " go together");
}

}  // namespace

// The value is copied at once, because a later change to the environment may invalidate getenv's
// pointer. A variable set to nothing gives "", not nullopt.
Lookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string FileSetting::describe() const {
  return std::string(variable) + " " + debug_quote(path);
}

OptionalFile read_file_setting(const Lookup& lookup, const char* name) {
  std::optional<std::string> value = lookup(name);
  if (!value) return std::optional<FileSetting>();
  if (value->empty()) return Status::InvalidArgument(std::string("invalid ") + name + ": empty");
  // FileSetting keeps the `name` pointer itself, so it must outlive the setting; a string literal
  // does.
  return std::optional<FileSetting>(FileSetting{name, std::move(*value)});
}

Result<std::optional<KeyPairFiles>> pair_key_files(const std::optional<FileSetting>& cert,
                                                   const std::optional<FileSetting>& key,
                                                   const char* cert_variable,
                                                   const char* key_variable) {
  if (!cert && !key) return std::optional<KeyPairFiles>();
  // Exactly one is set here, so the variable reported is the partner of the one present.
  if (!cert || !key)
    return missing_partner(cert_variable, key_variable, cert ? key_variable : cert_variable);
  return std::optional<KeyPairFiles>(KeyPairFiles{*cert, *key});
}

Result<std::optional<KeyPairFiles>> read_key_pair_files(const Lookup& lookup,
                                                        const char* cert_variable,
                                                        const char* key_variable) {
  OptionalFile cert = read_file_setting(lookup, cert_variable);
  if (!cert.ok()) return cert.status();
  OptionalFile key = read_file_setting(lookup, key_variable);
  if (!key.ok()) return key.status();
  return pair_key_files(*cert, *key, cert_variable, key_variable);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps `value` at 655359 or less before the test, so long input
    // cannot wrap around. Leading zeros pass: "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace brivel::settings
