#include "endpoint/Upload.h"

#include <array>

#include "endpoint/ResponseFields.h"
#include "endpoint/ResultCapture.h"

namespace vorn::endpoint {
namespace {

// Only the head of the body is searched for the result marker.
constexpr std::size_t headSize = 8192;

}  // namespace

http::Task<void> uploadEndpoint(http::Request& request, http::Response& response,
                                cache::Cache& cache, const std::string& clientAddress) {
  const http::Query& query = request.QueryParams();
  auto& fields = response.Header();
  if (query.Has("cors")) {
    fields.set("Access-Control-Allow-Origin", "*");
    fields.set("Access-Control-Allow-Methods", "GET, POST");
    fields.set("Access-Control-Allow-Headers", "Content-Encoding, Content-Type");
  }
  SetNoCacheFields(fields);

  std::array<char, headSize> head;
  std::size_t have = 0;
  while (have < head.size()) {
    http::BodyRead read =
        co_await request.ReadBody(http::net::buffer(head.data() + have, head.size() - have));
    have += read.size;
    if (have == head.size()) break;
    if (read.error) {
      // Nothing is captured from a body that did not arrive whole.
      response.SetStatus(http::Status::bad_request);
      co_return;
    }
    if (read.size == 0) break;  // The body has ended.
  }

  if (have > 0) {
    std::string_view r = query.Get("r");
    std::string key = ResultKey(r);
    if (auto record = ResultRecord({head.data(), have}, r, key, clientAddress)) {
      cache.Set(std::move(key), std::move(*record));
    }
  }

  if (co_await request.DiscardBody()) {
    // A result captured above stays stored.
    response.SetStatus(http::Status::bad_request);
    co_return;
  }
  fields.set(http::bhttp::field::connection, "keep-alive");
  response.SetStatus(http::Status::ok);
}

}  // namespace vorn::endpoint
