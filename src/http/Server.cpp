#include "http/Server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <mutex>

#include "http/Connection.h"
#include "http/ListenAddress.h"
#include "http/MemoryTrim.h"
#include "http/OpenCount.h"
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

// How many plain connections a loop accepts in a row before it passes
// through its queue of other work. A TLS connection's start may already run
// the first steps of its handshake, hundreds of microseconds: after each of
// those the loop passes through its queue.
constexpr std::size_t plainAcceptBurst = 4;

// How often the memory upkeep looks whether a burst of connections has passed.
constexpr auto trimCheck = std::chrono::seconds(1);

}  // namespace

unsigned UsableCores() {
  // A loop per core of the machine would put several loops on each core
  // the node may use: they would take turns, each waking for a few
  // connections, where one loop per usable core serves the same ones with
  // fewer wake-ups and no contention between its threads.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    int count = CPU_COUNT(&cores);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Server::Server(const Router& router, ServerSettings settings)
    : router_(router), settings_(settings) {
  unsigned threads = settings_.threads != 0 ? settings_.threads : UsableCores();
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  upkeep_ = std::make_unique<net::io_context>(1);
}

Server::~Server() {
  upkeep_->stop();
  for (auto& loop : loops_) loop->context->stop();
  // The listening sockets go first, then the upkeep, then the loops with the
  // connections still waiting in them: those use the TLS context and the
  // settings.
  for (auto& loop : loops_) loop->acceptor.reset();
  upkeep_.reset();
  loops_.clear();
}

std::string Server::Listen(std::string_view address) {
  auto fail = [address](std::string_view step, std::string_view why) {
    return fmt::format("listen tcp {}: {}{}", address, step, why);
  };
  HostPort hostPort;
  std::string error;
  if (!SplitHostPort(address, hostPort, error)) return fail("", error);

  tcp::resolver resolver(*upkeep_);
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
  error = openListeners(endpoint, hostPort.host.empty());
  return error.empty() ? error : fail("", error);
}

// Opens the listening sockets on `endpoint`: one for each group of
// loopsPerListener loops (see ServerSettings). Each loop of a group waits on
// the group's socket through a descriptor of its own (dup), and the groups'
// sockets share the address (SO_REUSEPORT).
//
// The first socket binds alone, as any server does, so that the address is
// refused while another process holds it; only then may the other groups'
// sockets join it (SO_REUSEPORT takes effect for the group when the socket
// starts listening). A second node started on the same port thus fails as
// before instead of silently taking part of the connections.
std::string Server::openListeners(tcp::endpoint endpoint, bool allAddresses) {
  ErrorCode ec;
  int on = 1;
  auto open = [&](tcp::acceptor& acceptor, const tcp::endpoint& at, bool shared) {
    acceptor.open(at.protocol(), ec);
    if (ec) return std::string("socket: ");
    if (allAddresses && at.protocol() == tcp::v6()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Accepted connections inherit it: each of their reads then says how much
    // is left to read, which lets a kept-alive connection wait for its next
    // request without a read that finds nothing (see DrainingBuffer). A kernel
    // without it leaves reads as they are.
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
    // Inherited as well, which saves each connection a system call: responses
    // are written whole in one gather write, so Nagle's delay only costs.
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (shared &&
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = ErrorCode(errno, net::error::get_system_category());
      return std::string("share: ");
    }
    acceptor.bind(at, ec);
    if (ec) return std::string("bind: ");
    return std::string();
  };

  const std::size_t loopsPerListener = std::max(1U, settings_.loopsPerListener);
  auto first = std::make_unique<tcp::acceptor>(*loops_.front()->context);
  std::string step = open(*first, endpoint, false);
  if (step == "socket: " && allAddresses) {
    // A host without IPv6: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    first = std::make_unique<tcp::acceptor>(*loops_.front()->context);
    step = open(*first, endpoint, false);
  }
  if (!step.empty()) return step + ec.message();
  tcp::endpoint bound = first->local_endpoint(ec);
  if (ec) return "bind: " + ec.message();
  bool share = loops_.size() > loopsPerListener &&
               ::setsockopt(first->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  first->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + ec.message();
  loops_.front()->acceptor = std::move(first);
  protocol_ = bound.protocol();
  port_ = bound.port();
  listening_ = true;

  // A loop that cannot wait on a socket leaves its connections to the others,
  // which still hand it some (handOver).
  int groupSocket = loops_.front()->acceptor->native_handle();
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(*loops_[i]->context);
    if (i % loopsPerListener == 0) {
      if (!share || !open(*acceptor, bound, true).empty()) break;
      acceptor->listen(net::socket_base::max_listen_connections, ec);
      if (ec) break;
      groupSocket = acceptor->native_handle();
    } else {
      int copy = ::fcntl(groupSocket, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) break;
      acceptor->assign(bound.protocol(), copy, ec);
      if (ec) {
        ::close(copy);
        break;
      }
    }
    loops_[i]->acceptor = std::move(acceptor);
  }
  return {};
}

void Server::UseTls(std::unique_ptr<TlsContext> tls) {
  tls_ = std::move(tls);
}

unsigned short Server::Port() const {
  return port_;
}

Task<ErrorCode> Server::acceptLoop(Loop& own) {
  net::steady_timer retry(co_await net::this_coro::executor);
  tcp::acceptor& acceptor = *own.acceptor;
  // Connections are taken with accept4 rather than Asio's accept, so that a
  // new socket joins the reactor of the loop that is to serve it at once,
  // not this loop's first and then the other's: a connection handed over
  // costs no more than one kept.
  const std::size_t burst = tls_ ? 1 : plainAcceptBurst;
  ErrorCode ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    // Each wait is a pass through the reactor, and Asio re-arms the
    // descriptor for it with a system call: the loop waits only once an
    // accept has found no connection left.
    co_await acceptor.async_wait(tcp::acceptor::wait_read, withError(ec));
    if (stopping_) co_return ErrorCode{};
    if (ec) co_return ec;
    for (std::size_t taken = 0;;) {
      // The peer's address comes with the accept, which saves every
      // connection asking the kernel for it again.
      tcp::endpoint peer;
      auto length = static_cast<socklen_t>(peer.capacity());
      int descriptor = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
      if (descriptor < 0) {
        ec = ErrorCode(errno, boost::system::system_category());
        if (ec == net::error::would_block) break;
        if (isTransient(ec)) continue;
        if (!isTemporary(ec)) co_return ec;
        AcceptPause::Step step = pause_.Failed(AcceptPause::Clock::now());
        if (step.begun) {
          log::Printf("http: Accept error: {}; retrying in {}ms", ec.message(), step.wait.count());
        }
        retry.expires_after(step.wait);
        co_await retry.async_wait(withError(ec));
        if (stopping_) co_return ErrorCode{};
        // The connections that came meanwhile were reported while nobody
        // waited: they are taken without a wait.
        continue;
      }
      pause_.Succeeded();
      peer.resize(length);
      dispatch(own, descriptor, peer);
      // A burst of new connections is taken a few at a time, in turn with
      // what the loop's connections have to do.
      if (++taken == burst) {
        taken = 0;
        co_await net::post(acceptor.get_executor(), net::use_awaitable);
        if (stopping_) co_return ErrorCode{};
      }
    }
  }
}

// The loop that is to serve a connection accepted by `own`: `own` itself
// unless another serves fewer connections.
Server::Loop& Server::leastBusy(Loop& own) {
  Loop* best = &own;
  std::size_t fewest = own.load();
  for (auto& loop : loops_) {
    if (fewest == 0) break;
    std::size_t load = loop->load();
    if (load < fewest) {
      best = loop.get();
      fewest = load;
    }
  }
  return *best;
}

// Gives a connection that `own` accepted to the loop that is to serve it:
// its socket joins that loop's reactor at once.
void Server::dispatch(Loop& own, int descriptor, const tcp::endpoint& peer) {
  Loop& to = leastBusy(own);
  ErrorCode ec;
  Socket socket(to.context->get_executor());
  socket.assign(protocol_, descriptor, ec);
  if (ec) {
    ::close(descriptor);
    log::Printf("http: Accept error: {}", ec.message());
  } else if (&to == &own) {
    start(own, std::move(socket), peer);
  } else {
    handOver(std::move(socket), peer, to);
  }
}

void Server::handOver(Socket socket, const tcp::endpoint& peer, Loop& to) {
  // The socket is already in the other loop's reactor; the connection's own
  // state is made on that loop's thread, so that it comes from that
  // thread's malloc arena and goes back there.
  to.incoming.fetch_add(1, std::memory_order_relaxed);
  net::post(*to.context,
            net::bind_allocator(HandoffAllocator<void>(handoffs_),
                                [this, &to, socket = std::move(socket), peer]() mutable {
                                  start(to, std::move(socket), peer);
                                  to.incoming.fetch_sub(1, std::memory_order_relaxed);
                                }));
}

void Server::start(Loop& loop, Socket socket, const tcp::endpoint& peer) {
  if (tls_) {
    StartTlsConnection(std::move(socket), peer, router_, settings_, *tls_, loop.tls);
  } else {
    StartConnection(std::move(socket), peer, router_, settings_);
  }
}

std::string Server::Serve() {
  if (!listening_) return "http: server is not listening";
  if (tls_) {
    std::string error = tls_->Spread(loops_.size());
    if (!error.empty()) return error;
    for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->tls = tls_->ForLoop(i);
  }
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.push_back(net::make_work_guard(*upkeep_));
  for (auto& loop : loops_) guards.push_back(net::make_work_guard(*loop->context));

  // The first loop to stop accepting ends the serving, with its reason.
  std::mutex resultMutex;
  std::string result;
  auto stopAll = [this] {
    upkeep_->stop();
    for (auto& loop : loops_) loop->context->stop();
  };
  auto finish = [&result, &resultMutex, stopAll](const std::exception_ptr& failure, ErrorCode ec) {
    std::string reason = "http: Server closed";
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        reason = e.what();
      }
    } else if (ec) {
      reason = fmt::format("accept tcp: {}", ec.message());
    }
    {
      std::lock_guard lock(resultMutex);
      if (result.empty()) result = std::move(reason);
    }
    stopAll();
  };
  net::co_spawn(*upkeep_, TrimAfterBursts(trimCheck, trimThread_.get_executor()), net::detached);
  for (auto& loop : loops_) {
    if (loop->acceptor) net::co_spawn(*loop->context, acceptLoop(*loop), finish);
  }

  std::vector<std::jthread> threads;
  for (auto& loop : loops_) {
    threads.emplace_back([loop = loop.get()] {
      OpenCount::CountThisThreadIn(&loop->open);
      loop->context->run();
    });
  }
  upkeep_->run();
  stopAll();
  threads.clear();  // joins
  return result;
}

void Server::Stop() {
  stopping_ = true;
  for (auto& loop : loops_) {
    if (!loop->acceptor) continue;
    net::post(*loop->context, [&acceptor = *loop->acceptor] {
      ErrorCode ignored;
      acceptor.close(ignored);
    });
  }
}

}  // namespace vorn::http
