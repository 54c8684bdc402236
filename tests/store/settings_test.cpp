// STORE_URL's syntax, parsed to what the store channel dials.
#include "store/settings.h"

#include <gtest/gtest.h>

namespace brivel::store {
namespace {

TEST(Settings, StoreAddressesParseToWhatTheChannelDials) {
  struct Case {
    std::string url;
    std::string target_or_error;
    bool tls;
  };
  const Case cases[] = {
      {"https://store.example", "store.example:443", true},
      {"http://user@[::1]:9/path?q", "[::1]:9", false},
      {"grpc://store:7", "store:7", false},
      {"store:7", "store:7", false},
      {"", "invalid store address \"\": empty string", false},
      {"/only/a/path", "invalid store address \"/only/a/path\": the address has no host", false},
      {"http://exa mple:1", "invalid store address \"http://exa mple:1\": invalid uri character",
       false},
      {"1http://h", "invalid store address \"1http://h\": invalid scheme", false},
      {"http://[::1", "invalid store address \"http://[::1\": invalid authority", false},
      {"http://h:99999", "invalid store address \"http://h:99999\": invalid port number", false},
  };
  for (const Case& c : cases) {
    Result<StoreAddress> address = parse_store_address(c.url);
    EXPECT_EQ(address.ok() ? address->target : address.status().message, c.target_or_error);
    // A failed parse counts as no TLS, so each error row must have false here.
    EXPECT_EQ(address.ok() && address->tls, c.tls) << c.url;
  }
}

}  // namespace
}  // namespace brivel::store
