#include "http/Server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "http/Connection.h"
#include "http/ListenAddress.h"
#include "http/MemoryTrim.h"
#include "http/Tls.h"
#include "log/Log.h"

namespace vorn::http {
namespace {

auto withError(ErrorCode& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// An errno value from accept(2) that Asio has no name for. Compared by
// category and value: comparing with an error condition would go through a
// virtual call that UBSan's vptr check rejects for Boost's system category.
bool isErrno(const ErrorCode& ec, int value) {
  return ec.category() == boost::system::system_category() && ec.value() == value;
}

// Accept failures that pass by themselves: the process or the system is out
// of descriptors or memory for the moment. Accepting again at once would only
// spin, so the accept loop waits a little longer each time.
bool isTemporary(const ErrorCode& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || isErrno(ec, ENFILE);
}

// Failures that concern one connection that never fully arrived.
bool isTransient(const ErrorCode& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::try_again || isErrno(ec, EPROTO);
}

// How often the memory upkeep looks whether a burst of connections has passed.
constexpr auto trimCheck = std::chrono::seconds(1);

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Server::Server(const Router& router, ServerSettings settings)
    : router_(router), settings_(settings) {
  unsigned threads = settings_.threads != 0 ? settings_.threads
                                            : std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    // Each loop is run by exactly one thread.
    loops_.push_back(std::make_unique<net::io_context>(1));
  }
  acceptContext_ = std::make_unique<net::io_context>(1);
}

Server::~Server() {
  acceptContext_->stop();
  for (auto& loop : loops_) loop->stop();
  // The accept loop goes before the loops: it may hold a socket of one of
  // them. Connections still waiting in the loops go next: they use the TLS
  // context and the settings.
  acceptor_.reset();
  acceptContext_.reset();
  loops_.clear();
}

std::string Server::Listen(std::string_view address) {
  auto fail = [address](std::string_view step, std::string_view why) {
    return fmt::format("listen tcp {}: {}{}", address, step, why);
  };
  HostPort hostPort;
  std::string error;
  if (!SplitHostPort(address, hostPort, error)) return fail("", error);

  net::io_context& loop = *acceptContext_;
  tcp::resolver resolver(loop);
  ErrorCode ec;
  auto results = resolver.resolve(hostPort.host.empty() ? std::string("::") : hostPort.host,
                                  hostPort.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail("", ec ? ec.message() : "no address");
  tcp::endpoint endpoint = results.begin()->endpoint();
  // Like most servers, a host name that has both kinds of address listens on its IPv4 one.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }

  auto acceptor = std::make_unique<tcp::acceptor>(loop);
  bool allAddresses = hostPort.host.empty();
  acceptor->open(endpoint.protocol(), ec);
  if (ec && allAddresses) {
    // A host without IPv6: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: ", ec.message());
  if (allAddresses && endpoint.protocol() == tcp::v6()) {
    acceptor->set_option(net::ip::v6_only(false), ec);
  }
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted connections inherit it: each of their reads then says how much
  // is left to read, which lets a kept-alive connection wait for its next
  // request without a read that finds nothing (see DrainingBuffer). A kernel
  // without it leaves reads as they are.
  int on = 1;
  ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind: ", ec.message());
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec.message());
  acceptor_ = std::move(acceptor);
  return {};
}

void Server::UseTls(std::unique_ptr<TlsContext> tls) {
  tls_ = std::move(tls);
}

unsigned short Server::Port() const {
  ErrorCode ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

Task<ErrorCode> Server::acceptLoop() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds backoff{0};
  net::steady_timer pause(co_await net::this_coro::executor);
  for (;;) {
    net::io_context& loop = *loops_[nextLoop_++ % loops_.size()];
    Socket socket(loop.get_executor());
    // The peer's address comes with the accept, which saves every
    // connection asking the kernel for it again.
    tcp::endpoint peer;
    ErrorCode ec;
    co_await acceptor_->async_accept(socket, peer, withError(ec));
    if (ec) {
      if (stopping_) co_return ErrorCode{};
      if (isTransient(ec)) continue;
      if (!isTemporary(ec)) co_return ec;
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      log::Printf("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      pause.expires_after(backoff);
      co_await pause.async_wait(withError(ec));
      continue;
    }
    backoff = 0ms;
    // Responses are written whole in one gather write, so Nagle's delay only costs.
    socket.set_option(tcp::no_delay(true), ec);
    // The connection's own state is made on its loop's thread, so that it
    // comes from that thread's malloc arena and goes back there.
    net::post(loop, net::bind_allocator(HandoffAllocator<void>(handoffs_),
                                        [this, socket = std::move(socket), peer]() mutable {
                                          start(std::move(socket), peer);
                                        }));
  }
}

void Server::start(Socket socket, const tcp::endpoint& peer) {
  if (tls_) {
    StartTlsConnection(std::move(socket), peer, router_, settings_, *tls_);
  } else {
    StartConnection(std::move(socket), peer, router_, settings_);
  }
}

std::string Server::Serve() {
  if (!acceptor_) return "http: server is not listening";
  std::string result;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : loops_) guards.push_back(net::make_work_guard(*loop));

  auto stopAll = [this] {
    acceptContext_->stop();
    for (auto& loop : loops_) loop->stop();
  };
  net::co_spawn(*acceptContext_, TrimAfterBursts(trimCheck, trimThread_.get_executor()),
                net::detached);
  net::co_spawn(*acceptContext_, acceptLoop(),
                [&result, stopAll, this](const std::exception_ptr& failure, ErrorCode ec) {
                  if (failure) {
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                      result = e.what();
                    }
                  } else if (ec) {
                    result = fmt::format("accept tcp: {}", ec.message());
                  } else {
                    result = "http: Server closed";
                  }
                  (void)this;
                  stopAll();
                });

  std::vector<std::jthread> threads;
  for (auto& loop : loops_) {
    threads.emplace_back([loop = loop.get()] { loop->run(); });
  }
  acceptContext_->run();
  stopAll();
  threads.clear();  // joins
  return result;
}

void Server::Stop() {
  stopping_ = true;
  if (!acceptor_) return;
  net::post(*acceptContext_, [this] {
    ErrorCode ignored;
    acceptor_->close(ignored);
  });
}

}  // namespace vorn::http
