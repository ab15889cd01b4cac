#include "httpclient/CurlService.h"

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

namespace vorn::httpclient::detail {

using ErrorCode = boost::system::error_code;

net::execution_context::id CurlService::id;

CurlService::CurlService(net::io_context& context)
    : net::execution_context::service(context),
      context_(context),
      strand_(net::make_strand(context)),
      timer_(std::in_place, strand_),
      multi_(curl_multi_init()) {
  if (!multi_) return;
  CURLM* multi = multi_.get();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlService::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlService::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

CurlService::~CurlService() {
  shutdown();
}

void CurlService::Start(std::unique_ptr<Exchange> exchange) {
  net::dispatch(strand_,
                [this, exchange = std::move(exchange)]() mutable { add(std::move(exchange)); });
}

void CurlService::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // Stop watching before libcurl closes the sockets, and let every pending
  // wait end; the loop destroys those handlers without running them.
  for (auto& [fd, watched] : sockets_) {
    watched->active = false;
    watched->descriptor.release();
  }
  sockets_.clear();
  timer_.reset();
  // Exchanges still running end here: their handlers (and with them the
  // coroutines that wait for them) are destroyed without being called, as
  // every other pending handler of the loop is.
  for (auto& [easy, running] : running_) {
    if (multi_) curl_multi_remove_handle(multi_.get(), easy);
  }
  running_.clear();
  multi_.reset();
}

void CurlService::add(std::unique_ptr<Exchange> exchange) {
  if (shutDown_) return;
  if (!multi_) {
    complete(std::move(exchange), Result{std::nullopt, "cannot create a libcurl multi handle"});
    return;
  }
  std::string error = exchange->Prepare();
  if (!error.empty()) {
    complete(std::move(exchange), Result{std::nullopt, std::move(error)});
    return;
  }
  CURL* easy = exchange->Easy();
  running_.emplace(easy, Running{std::move(exchange), net::make_work_guard(context_)});
  CURLMcode code = curl_multi_add_handle(multi_.get(), easy);
  if (code != CURLM_OK) {
    auto node = running_.extract(easy);
    complete(std::move(node.mapped().exchange), Result{std::nullopt, curl_multi_strerror(code)});
  }
}

void CurlService::complete(std::unique_ptr<Exchange> exchange, Result result) {
  Exchange::Handler handler = exchange->TakeHandler();
  exchange.reset();
  // Posted, never called from here: this runs inside libcurl's processing.
  // The handler runs on its own executor (the awaiting coroutine's).
  net::post(context_.get_executor(), net::append(std::move(handler), std::move(result)));
}

void CurlService::act(curl_socket_t fd, int events) {
  int stillRunning = 0;
  curl_multi_socket_action(multi_.get(), fd, events, &stillRunning);
  collect();
}

void CurlService::collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal of its handle.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    curl_multi_remove_handle(multi_.get(), easy);
    auto node = running_.extract(easy);
    if (node.empty()) continue;
    Result result = node.mapped().exchange->Finish(code);
    complete(std::move(node.mapped().exchange), std::move(result));
  }
}

void CurlService::watch(const std::shared_ptr<Watched>& watched) {
  using Wait = net::posix::descriptor_base::wait_type;
  auto start = [this, &watched](Wait wait, int poll, int select, bool Watched::*pending) {
    if ((watched->wanted & poll) == 0 || (*watched).*pending) return;
    (*watched).*pending = true;
    watched->descriptor.async_wait(wait, [this, watched, poll, select, pending](ErrorCode ec) {
      (*watched).*pending = false;
      if (ec == net::error::operation_aborted || !watched->active || shutDown_) return;
      if ((watched->wanted & poll) == 0) return;
      act(watched->fd, ec ? CURL_CSELECT_ERR : select);
      if (watched->active) watch(watched);
    });
  };
  start(net::posix::descriptor_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN, &Watched::reading);
  start(net::posix::descriptor_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT,
        &Watched::writing);
}

void CurlService::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  std::shared_ptr<Watched> watched = std::move(it->second);
  sockets_.erase(it);
  watched->active = false;
  // Hands the socket back without closing it (libcurl does that) and ends the
  // waits on it.
  watched->descriptor.release();
}

int CurlService::onSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* self,
                          void* /*socketData*/) {
  auto& service = *static_cast<CurlService*>(self);
  if (what == CURL_POLL_REMOVE) {
    service.forget(fd);
    return 0;
  }
  if (service.shutDown_) return 0;
  std::shared_ptr<Watched>& slot = service.sockets_[fd];
  if (!slot) {
    auto watched = std::make_shared<Watched>(service.strand_, fd);
    ErrorCode ec;
    watched->descriptor.assign(fd, ec);
    if (ec) {
      service.sockets_.erase(fd);
      return -1;
    }
    slot = std::move(watched);
  }
  std::shared_ptr<Watched> watched = slot;
  watched->wanted = what;
  service.watch(watched);
  return 0;
}

int CurlService::onTimer(CURLM* /*multi*/, long timeoutMs, void* self) {
  auto& service = *static_cast<CurlService*>(self);
  if (service.shutDown_ || !service.timer_) return 0;
  if (timeoutMs < 0) {
    service.timer_->cancel();
    return 0;
  }
  // libcurl must not be re-entered from its own callback: even a time-out of
  // zero goes through the timer.
  service.timer_->expires_after(std::chrono::milliseconds(timeoutMs));
  service.timer_->async_wait([&service](ErrorCode ec) {
    if (ec || service.shutDown_) return;
    service.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace vorn::httpclient::detail
