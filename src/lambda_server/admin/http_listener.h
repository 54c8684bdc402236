#pragma once
// A small HTTP/1.1 server for the admin endpoints (libmicrohttpd): its own
// polling threads, a bounded number of connections and an idle timeout, so
// that a scraper or a stuck client can never reach the gRPC side.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lambda_server/bind_address.h"
#include "util/status.h"

struct MHD_Daemon;

namespace brivel::admin {

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Called for GET and HEAD with the request path (query left off); may run on
// several threads at once.
using HttpHandler = std::function<HttpResponse(std::string_view path)>;

class HttpListener {
 public:
  // Listens on address:port (port 0: a free port, see port()).
  static Result<std::unique_ptr<HttpListener>> start(const BindAddress& address, uint16_t port,
                                                     HttpHandler handler);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  uint16_t port() const { return port_; }
  // Entry point for the library's callback.
  HttpResponse respond(std::string_view method, std::string_view url) const;

 private:
  explicit HttpListener(HttpHandler handler) : handler_(std::move(handler)) {}

  HttpHandler handler_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace brivel::admin
