/*
 * Parses the store's address and gathers the other connection settings around it. The parser cuts
 * the text from left to right into scheme, authority, host and port, and returns at the first part
 * that fails. A parse failure travels inside the returned settings, so the code that connects has
 * to check it before using the address.
 */
#include "store/settings.h"

#include <cctype>
#include <cstring>

#include "util/quote.h"

namespace brivel::store {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters allowed anywhere in a URI (RFC 3986 unreserved, reserved and
// the percent sign).
bool is_uri_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also finds the string's terminator, so a NUL byte would pass without the second test.
  return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

Status invalid_address(std::string_view text, std::string_view reason) {
  return Status::InvalidArgument("invalid store address " + debug_quote(text) + ": " +
                                 std::string(reason));
}

}  // namespace

Result<StoreAddress> parse_store_address(std::string_view text) {
  if (text.empty()) return invalid_address(text, "empty string");
  for (char c : text) {
    if (!is_uri_char(c)) return invalid_address(text, "invalid uri character");
  }
  StoreAddress address;
  address.text = std::string(text);
  std::string_view rest = text;
  // Without "://" the scheme stays empty and the text starts with the authority: "store:9000/x"
  // gives host "store", port "9000" and no TLS.
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
      return invalid_address(text, "invalid scheme");
    }
    for (char c : scheme) {
      if (!is_scheme_char(c)) return invalid_address(text, "invalid scheme");
    }
    address.scheme = std::string(scheme);
    rest = rest.substr(sep + 3);
  } else if (rest[0] == '/') {
    // A path alone: a valid URI, but without a host to connect to.
    return invalid_address(text, "the address has no host");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return invalid_address(text, "the address has no host");

  std::string_view host = authority;
  std::string_view port;
  // The brackets are handled before any search for a port, since an IPv6 literal has colons of its
  // own.
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid_address(text, "invalid authority");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid_address(text, "invalid authority");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid_address(text, "the address has no host");
  // An empty port, as in "store:", is accepted and gets the scheme's default below.
  if (!port.empty() && !settings::parse_port(port)) return invalid_address(text, "invalid port number");

  address.host = std::string(host);
  address.tls = address.scheme == "https";
  std::string port_text = !port.empty() ? std::string(port) : address.tls ? "443" : "80";
  bool ipv6 = address.host.find(':') != std::string::npos;
  address.target = (ipv6 ? "[" + address.host + "]" : address.host) + ":" + port_text;
  return address;
}

std::string root_bundle_path(const settings::Lookup& lookup) {
  std::string bundle = lookup("SSL_CERT_FILE").value_or(std::string());
  return bundle.empty() ? std::string(kSystemRootBundle) : bundle;
}

StoreSettings read_settings(const settings::Lookup& lookup, std::string_view url) {
  return {parse_store_address(url), root_bundle_path(lookup),
          settings::read_file_setting(lookup, "STORE_CA_FILE"),
          settings::read_key_pair_files(lookup, "STORE_TLS_CERT_FILE", "STORE_TLS_KEY_FILE")};
}

}  // namespace brivel::store
