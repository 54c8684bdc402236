#pragma once
// The one channel to the store, opened from the store settings: plain text
// or TLS (the system's roots, STORE_CA_FILE's and a client identity), and
// connected eagerly so that a store that is down is reported at once.
#include "store/settings.h"
#include "store/store_client.h"
#include "util/status.h"

namespace brivel::store {

// The store the settings name, connected and answering its Noop.
Result<StoreChannel> connect(const StoreSettings& store);

}  // namespace brivel::store
