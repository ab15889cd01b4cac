#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "httpclient/Client.h"

namespace vorn::test {

// Runs the exchanges one after another in one coroutine on an io_context of
// the calling thread (so they share that loop's connection pool), for at most
// 60 s. An exchange that has not finished by then has no result.
inline std::vector<httpclient::Result> FetchAll(const httpclient::Client& client,
                                                std::vector<httpclient::Request> requests) {
  namespace net = boost::asio;
  net::io_context loop;
  std::vector<httpclient::Result> results;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        for (auto& request : requests) results.push_back(co_await client.Fetch(std::move(request)));
      },
      net::detached);
  loop.run_for(std::chrono::seconds(60));
  return results;
}

inline httpclient::Result FetchOne(const httpclient::Client& client, httpclient::Request request) {
  std::vector<httpclient::Request> one;
  one.push_back(std::move(request));
  auto results = FetchAll(client, std::move(one));
  if (results.empty()) return {std::nullopt, "test: no result within 60 s"};
  return std::move(results.front());
}

inline httpclient::Request Get(std::string url) {
  httpclient::Request request;
  request.url = std::move(url);
  return request;
}

// For failure messages: the status and the start of the body, or the error.
inline std::string Describe(const httpclient::Result& result) {
  if (!result.reply) return "error: " + result.error;
  return "status " + std::to_string(result.reply->status) + ", body \"" +
         result.reply->body.substr(0, 80) + "\"" +
         (result.error.empty() ? "" : ", and error " + result.error);
}

}  // namespace vorn::test
