// Sends each input, as the bytes a client writes, through a real connection of the server: one
// end of a connected socket pair is served by http::StartConnection with the node's own routes
// (download, upload with result capture, a custom endpoint) and a result cache, the other end is
// the client. The client writes the whole input (one request, several pipelined ones, bodies of
// any framing), shuts its sending side down and reads what comes back until the server closes.
// So the request parser, the framing checks, routing, body reading, upload capture and response
// writing all run on hostile input under ASan and UBSan.
//
// Beyond "no crash, no leak, no hang", every run checks that the server closed its end of the
// socket pair, and that whatever it sent starts with an HTTP/1.x status line.
//
// Each run is self-contained: a fresh router and cache, one event loop run to completion on this
// thread. The client always ends its sending side, so the server never has to wait for a time-out
// (they are shortened anyway, to bound a run that would). A response is read and thrown away up to
// readLimit bytes; then the client closes, which ends a large download quickly.

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cache/Cache.h"
#include "endpoint/Routes.h"
#include "http/Connection.h"
#include "http/Router.h"
#include "http/Settings.h"
#include "httpclient/Client.h"

namespace {

namespace net = vorn::http::net;
using vorn::http::ErrorCode;
using Local = net::local::stream_protocol;

// Enough for every small response and a whole one-chunk download behind it.
constexpr std::size_t readLimit = std::size_t{3} << 19;  // 1.5 MiB
// The first bytes of the server's output are kept: "HTTP/1.1 " is nine.
constexpr std::size_t headSize = 9;

void check(bool ok) {
  if (!ok) std::abort();
}

vorn::http::ServerSettings shortSettings() {
  using namespace std::chrono_literals;
  vorn::http::ServerSettings settings;
  settings.readTimeout = 300ms;
  settings.writeTimeout = 300ms;
  settings.idleTimeout = 300ms;
  settings.threads = 1;
  return settings;
}

// The client end: writes the input, then shuts its sending side; reads until the server closes
// or readLimit is reached.
struct Client {
  Client(net::io_context& loop, int fd, const std::uint8_t* data, std::size_t size)
      : socket(loop, Local(), fd), input(reinterpret_cast<const char*>(data), size) {}

  void Start() {
    net::async_write(socket, net::buffer(input.data(), input.size()),
                     [this](const ErrorCode&, std::size_t) {
                       // Written or refused (the server closed first): nothing more comes.
                       ErrorCode ignored;
                       socket.shutdown(Local::socket::shutdown_send, ignored);
                     });
    read();
  }

  void read() {
    socket.async_read_some(net::buffer(buffer), [this](const ErrorCode& ec, std::size_t n) {
      if (head.size() < headSize) head.append(buffer.data(), std::min(n, headSize - head.size()));
      received += n;
      if (ec || received >= readLimit) {
        ErrorCode ignored;
        socket.close(ignored);
        return;
      }
      read();
    });
  }

  Local::socket socket;
  std::string_view input;
  // What the server sends is only counted: one buffer serves every run.
  static inline std::array<char, 64 * 1024> buffer{};
  std::string head;
  std::size_t received = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a peer that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vorn::http::ServerSettings settings = shortSettings();
  static net::io_context loop(1);

  // Fresh routes and cache per run: an earlier input cannot change how this one is served. A
  // small cache is as good a test as the node's thousand entries and evicts within one input.
  vorn::cache::Cache cache(8);
  vorn::http::Router router;
  // No token service URL: a "/state" request with a token is refused at once, without any
  // connection leaving the process.
  static const vorn::httpclient::Client tokenService;
  check(!vorn::endpoint::processEndpoints(router, false, "", "", false, "/custom/",
                                          "<!DOCTYPE html><p>custom</p>", cache, tokenService));

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int serverFd = fds[0];
  {
    vorn::http::Socket server(loop.get_executor());
    ErrorCode ec;
    server.assign(vorn::http::tcp::v4(), serverFd, ec);
    check(!ec);
    auto client = std::make_unique<Client>(loop, fds[1], data, size);
    // A socket pair has no peer address: the log names a loopback one.
    const vorn::http::tcp::endpoint peer(net::ip::address_v4::loopback(), 40000);
    vorn::http::StartConnection(std::move(server), peer, router, settings);
    client->Start();
    loop.restart();
    loop.run();
    // What the server sent begins with a status line.
    std::string_view head = client->head;
    check(head.empty() || head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "));
  }
  // The connection is over and its socket closed: the descriptor is free again.
  check(::fcntl(serverFd, F_GETFD) == -1 && errno == EBADF);
  return 0;
}
