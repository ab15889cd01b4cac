#pragma once

#include <curl/curl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <memory>
#include <string>

#include "httpclient/Client.h"
#include "httpclient/Settings.h"

namespace vorn::httpclient::detail {

// One exchange: its libcurl easy handle, configured from the request, and
// what the reply has brought so far. It owns copies of everything libcurl
// reads from it while the exchange runs (the body, the header list).
class Exchange {
 public:
  using Handler = boost::asio::any_completion_handler<void(Result)>;

  Exchange(Request request, std::shared_ptr<const ClientSettings> settings, Handler handler);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Creates and configures the easy handle. Returns why the request cannot be
  // made, or "" when it is ready to be added to a multi handle.
  std::string Prepare();

  CURL* Easy() const { return easy_.get(); }
  Handler TakeHandler() { return std::move(handler_); }

  // The outcome once libcurl has finished the transfer with `code`.
  Result Finish(CURLcode code) const;

  // The exchange an easy handle belongs to (set by Prepare).
  static Exchange* Of(CURL* easy);

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  void headerLine(std::string_view line);

  struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  Request request_;
  std::shared_ptr<const ClientSettings> settings_;
  Handler handler_;
  std::unique_ptr<CURL, EasyFree> easy_;
  std::unique_ptr<curl_slist, ListFree> headerList_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
  Reply reply_;
  std::size_t headerBytes_ = 0;
  bool bodyTooLarge_ = false;
  bool headersTooLarge_ = false;
};

}  // namespace vorn::httpclient::detail
