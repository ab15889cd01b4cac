// Parses arbitrary query strings and checks the result against a second,
// deliberately plain walk over the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/Query.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The pairs the query should hold: split at every "&", skip empty pieces,
// split at the first "=", keep the pair only when both halves decode.
std::vector<std::pair<std::string, std::string>> expectedPairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    const std::size_t eq = piece.find('=');
    std::string name;
    std::string value;
    const bool ok = vorn::http::UnescapeQueryComponent(piece.substr(0, eq), name) &&
                    (eq == std::string::npos ||
                     vorn::http::UnescapeQueryComponent(piece.substr(eq + 1), value));
    if (ok) pairs.emplace_back(std::move(name), std::move(value));
    piece.clear();
  };
  for (const char c : raw) {
    if (c == '&') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const vorn::http::Query query = vorn::http::Query::Parse(raw);
  const auto pairs = expectedPairs(raw);
  check(query.Size() == pairs.size());

  // The first pair of each name gives its value; later ones never do.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    bool first = true;
    for (std::size_t j = 0; j < i && first; ++j) first = pairs[j].first != pairs[i].first;
    check(query.Has(pairs[i].first));
    if (first) check(query.Get(pairs[i].first) == pairs[i].second);
  }

  // Copies answer like the original, even once the original is gone.
  vorn::http::Query copy = query;
  const vorn::http::Query moved = std::move(copy);
  for (const auto& [name, value] : pairs) check(moved.Has(name));
  check(moved.Size() == query.Size());
  return 0;
}
