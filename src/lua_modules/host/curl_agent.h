#pragma once
// HTTP transfers that hold no core while they wait. A worker fiber hands its
// easy handle to one libcurl multi handle, driven by a thread of its own,
// and parks until the transfer is over; the write and progress callbacks run
// on that thread meanwhile (the fiber's state is not used by anyone else
// while it is parked). Off a fiber the transfer runs on the calling thread.
#include <curl/curl.h>

#include <functional>

namespace brivel::lua_modules {

// curl_easy_perform, parking a worker fiber instead of blocking its thread.
// `stopped`, when given, is also asked about once a second while the
// transfer waits without traffic; true ends it with
// CURLE_ABORTED_BY_CALLBACK, as the transfer's progress callback would.
CURLcode perform_transfer(CURL* easy, const std::function<bool()>* stopped = nullptr);

}  // namespace brivel::lua_modules
