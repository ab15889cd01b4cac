#pragma once

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <unordered_map>

#include "httpclient/Exchange.h"

namespace vorn::httpclient::detail {

namespace net = boost::asio;

// The libcurl multi handle of one io_context, and the Asio objects that drive
// it: a descriptor per socket that libcurl watches and one timer. It is a
// service of its io_context, so it lives as long as the loop and its shutdown
// ends every exchange still running, before the loop's handlers are destroyed.
//
// Everything that touches the multi handle runs on one strand, so the
// io_context may be run by any number of threads.
class CurlService : public net::execution_context::service {
 public:
  using key_type = CurlService;
  static net::execution_context::id id;

  explicit CurlService(net::io_context& context);
  ~CurlService() override;
  CurlService(const CurlService&) = delete;
  CurlService& operator=(const CurlService&) = delete;

  // Runs the exchange; its handler gets the result. Callable from any thread.
  void Start(std::unique_ptr<Exchange> exchange);

 private:
  // A socket that libcurl asked to watch. The descriptor does not own the
  // socket: libcurl closes it, after telling us to stop watching it.
  struct Watched {
    Watched(const net::strand<net::io_context::executor_type>& strand, curl_socket_t socket)
        : descriptor(strand), fd(socket) {}
    net::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
    bool active = true;  // false once libcurl has let go of the socket
  };
  // A running exchange, and the work it keeps on its loop.
  struct Running {
    std::unique_ptr<Exchange> exchange;
    net::executor_work_guard<net::io_context::executor_type> work;
  };

  void shutdown() override;

  void add(std::unique_ptr<Exchange> exchange);
  void complete(std::unique_ptr<Exchange> exchange, Result result);
  // Tells libcurl about readiness or the timer, then collects finished transfers.
  void act(curl_socket_t fd, int events);
  void collect();
  void watch(const std::shared_ptr<Watched>& watched);
  void forget(curl_socket_t fd);

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);

  struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  net::io_context& context_;
  net::strand<net::io_context::executor_type> strand_;
  std::optional<net::steady_timer> timer_;
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
  std::unordered_map<CURL*, Running> running_;
  bool shutDown_ = false;
};

}  // namespace vorn::httpclient::detail
