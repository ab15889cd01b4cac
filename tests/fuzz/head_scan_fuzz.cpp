// Reads each input as the start of a request with the fast head scanner and
// with the general head parser, and stops at the first disagreement: a head
// the scanner reads must be the head the parser reads from the same bytes, to
// the same length, and the scanner may wait for more bytes only where the
// parser does. The first byte picks a header limit too, so that heads cut by
// the limit are compared as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../http/HeadScanCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cutLimit = size == 0 ? 1 : 1 + data[0] % size;
  for (std::size_t limit : {std::size_t{1} << 20, cutLimit}) {
    std::string disagreement = vorn::http::check::ScanDisagreement(input, limit);
    if (!disagreement.empty()) {
      std::fprintf(stderr, "limit %zu: %s\n", limit, disagreement.c_str());
      std::abort();
    }
  }
  return 0;
}
