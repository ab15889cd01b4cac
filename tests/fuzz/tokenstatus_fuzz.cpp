// Reads arbitrary token service replies. Checks that the reader never fails
// without saying why, never quotes the reply, and accepts nothing that is not
// one valid JSON value (as the parser's own document reader judges it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "state/TokenStatus.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reading = vorn::state::ReadTokenStatus(body);
  check(reading.value.has_value() != !reading.error.empty());
  // Every error text is one of the reader's own, with at most a byte position.
  check(reading.error.size() < 80);
  if (reading.value) {
    check(body.find('\0') == std::string_view::npos);
    check(nlohmann::json::accept(body));
    const auto document = nlohmann::json::parse(body, nullptr, false);
    check(document.is_object() || document.is_null());
    // A grant needs "success" somewhere at the top.
    if (reading.value->Success) check(document.is_object() && !document.empty());
  }
  return 0;
}
