#include "lambda_server/admin/http_listener.h"

#include <microhttpd.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

#include <cerrno>
#include <cstring>

namespace brivel::admin {

namespace {

// Slow or idle clients must not keep a probe out: a connection that holds
// a slot costs a descriptor and its memory pool, so the slots are many
// (scaled to the descriptors the process may open) and small, and a request
// that stalls loses its slot after a few seconds. Probes and scrapes send a
// few hundred bytes and are answered at once.
constexpr unsigned kIdleTimeoutSeconds = 3;
constexpr std::size_t kConnectionMemoryBytes = 16 * 1024;
constexpr unsigned kThreads = 2;

// A quarter of the open-file limit, within 64..8192: the rest stays for
// the service's connections, the store and the lambdas' sockets.
unsigned connection_limit() {
  rlimit files{};
  rlim_t open_files = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  if (open_files == RLIM_INFINITY) open_files = 1 << 20;
  return static_cast<unsigned>(std::clamp<rlim_t>(open_files / 4, 64, 8192));
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  size_t* upload_data_size, void** /*request_state*/) {
  // Request bodies are never read: any the client sends is skipped.
  *upload_data_size = 0;
  const auto* listener = static_cast<const HttpListener*>(cls);
  HttpResponse reply = listener->respond(method, url);
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (reply.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

Result<std::unique_ptr<HttpListener>> HttpListener::start(const BindAddress& address,
                                                          uint16_t port, HttpHandler handler) {
  std::unique_ptr<HttpListener> listener(new HttpListener(std::move(handler)));
  sockaddr_storage bind_to;
  address.to_sockaddr(port, bind_to);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (address.family == AF_INET6) flags |= MHD_USE_IPv6;
  // No MHD_USE_ERROR_LOG: the library would write to standard error past
  // our logger.
  listener->daemon_ = MHD_start_daemon(
      flags, port, nullptr, nullptr, &answer, listener.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&bind_to), MHD_OPTION_CONNECTION_LIMIT, connection_limit(),
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemoryBytes, MHD_OPTION_THREAD_POOL_SIZE, kThreads,
      MHD_OPTION_END);
  if (listener->daemon_ == nullptr) {
    int err = errno;
    return Status::Unavailable("failed to bind the admin port " + address.with_port(port) + ": " +
                               std::strerror(err));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(listener->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  listener->port_ = info != nullptr ? info->port : port;
  return listener;
}

HttpListener::~HttpListener() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

HttpResponse HttpListener::respond(std::string_view method, std::string_view url) const {
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "method not allowed\n"};
  return handler_(url.substr(0, url.find('?')));
}

}  // namespace brivel::admin
