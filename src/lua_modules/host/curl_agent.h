#pragma once
// HTTP transfers that hold no core while they wait. A worker fiber hands its
// easy handle to one libcurl multi handle, driven by a thread of its own,
// and parks until the transfer is over; the write and progress callbacks run
// on that thread meanwhile (the fiber's state is not used by anyone else
// while it is parked). Off a fiber the transfer runs on the calling thread.
#include <curl/curl.h>

namespace brivel::lua_modules {

// curl_easy_perform, parking a worker fiber instead of blocking its thread.
CURLcode perform_transfer(CURL* easy);

}  // namespace brivel::lua_modules
