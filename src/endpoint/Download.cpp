#include "endpoint/Download.h"

#include <charconv>

#include "endpoint/ResponseFields.h"

namespace vorn::endpoint {
namespace {

constexpr std::int64_t defaultChunks = 4;
constexpr std::int64_t maxChunks = 1024;

}  // namespace

std::int64_t ChunkCount(std::string_view ckSize) {
  std::string_view digits = ckSize;
  bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  // from_chars reads a leading minus itself, but no plus, and no sign after one.
  if (digits.empty() || (plus && (digits.front() < '0' || digits.front() > '9'))) {
    return defaultChunks;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return defaultChunks;
  if (value <= 0) return defaultChunks;
  return value > maxChunks ? maxChunks : value;
}

http::Task<void> downloadEndpoint(http::Request& request, http::Response& response) {
  const http::Query& query = request.QueryParams();
  auto& fields = response.Header();
  if (query.Has("cors")) {
    fields.set("Access-Control-Allow-Origin", "*");
    fields.set("Access-Control-Allow-Methods", "GET, POST");
  }
  fields.set("Content-Description", "File Transfer");
  fields.set(http::bhttp::field::content_type, "application/octet-stream");
  fields.set("Content-Disposition", "attachment; filename=random.dat");
  fields.set("Content-Transfer-Encoding", "binary");
  SetNoCacheFields(fields);

  // Every chunk is the same process-wide mebibyte of zeros; on plain HTTP
  // runs of them go out with one system call, without a copy from user
  // space. A client that went away ends the body; the outcome is not needed.
  auto chunks = static_cast<std::size_t>(ChunkCount(query.Get("ckSize")));
  co_await response.WriteZeroChunks(chunks);
}

}  // namespace vorn::endpoint
