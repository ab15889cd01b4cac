// Fuzzes the ClientHello reader two ways with every input:
//  1. the input as the first bytes of a connection (seeds are real captured hellos);
//  2. the input, less its first byte, as a ClientHello body, wrapped in a correct handshake
//     header and cut into records of a size taken from that first byte, so that mutations reach
//     the body and extension parsing instead of breaking the outer lengths.
// Beyond "no crash, no out-of-bounds read, no hang", it checks that the answer for a shorter
// prefix never contradicts the answer for the whole input: bytes arriving later can turn
// NeedMore into anything, but nothing else may change, and the NeedMore size hint must never
// ask for more bytes than a complete hello really takes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "http/ClientHello.h"

namespace {

using vorn::http::ClientHelloInfo;
using vorn::http::HelloParseResult;
using vorn::http::HelloStatus;
using vorn::http::ParseClientHello;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Checks the result for the whole input, then the results for its shorter prefixes against it.
void checkStream(Bytes input) {
  ClientHelloInfo info;
  const HelloParseResult full = ParseClientHello(input, info);
  switch (full.status) {
    case HelloStatus::NeedMore:
      check(full.needed > input.size());
      break;
    case HelloStatus::Complete:
      check(full.consumed <= input.size());
      break;
    case HelloStatus::NotTls:
      check(!input.empty() && input[0] != 22);
      break;
    case HelloStatus::Malformed:
      break;
  }
  check(full.status == HelloStatus::Complete || info == ClientHelloInfo{});

  auto checkPrefix = [&](std::size_t k) {
    ClientHelloInfo prefixInfo;
    const HelloParseResult r = ParseClientHello(input.first(k), prefixInfo);
    if (k == 0) {
      check(r.status == HelloStatus::NeedMore);
      return;
    }
    switch (full.status) {
      case HelloStatus::Complete:
        if (k < full.consumed) {
          check(r.status == HelloStatus::NeedMore);
          check(r.needed > k && r.needed <= full.consumed);
        } else {
          check(r.status == HelloStatus::Complete && r.consumed == full.consumed);
          check(prefixInfo == info);
        }
        break;
      case HelloStatus::NeedMore:
        check(r.status == HelloStatus::NeedMore);
        break;
      case HelloStatus::NotTls:
        check(r.status == HelloStatus::NotTls);
        break;
      case HelloStatus::Malformed:
        check(r.status == HelloStatus::NeedMore || r.status == HelloStatus::Malformed);
        break;
    }
  };

  // Every short prefix and the last ones, then a sample in between: checking all prefixes of a
  // large input would make each run quadratic and slow the fuzzer down.
  const std::size_t n = input.size();
  const std::size_t edge = 48;
  for (std::size_t k = 0; k < n; ++k) {
    if (k < edge || k + edge >= n || k % 61 == 0) checkPrefix(k);
  }
  if (full.status == HelloStatus::Complete) checkPrefix(full.consumed);
}

void checkWrappedBody(Bytes input) {
  if (input.empty()) return;
  const Bytes body = input.subspan(1);
  if (body.size() + 4 > vorn::http::MaxClientHelloMessage) return;
  const std::size_t fragment = input[0] == 0 ? std::size_t{1} << 14 : input[0];

  std::vector<std::uint8_t> message = {1, static_cast<std::uint8_t>(body.size() >> 16),
                                       static_cast<std::uint8_t>(body.size() >> 8),
                                       static_cast<std::uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  std::vector<std::uint8_t> wire;
  for (std::size_t pos = 0; pos < message.size(); pos += fragment) {
    const std::size_t len = std::min(fragment, message.size() - pos);
    wire.insert(wire.end(),
                {22, 3, 1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    wire.insert(wire.end(), message.begin() + pos, message.begin() + pos + len);
  }

  ClientHelloInfo info;
  const HelloParseResult r = ParseClientHello(wire, info);
  // The framing is right by construction, so only the body can be at fault.
  check(r.status == HelloStatus::Complete || r.status == HelloStatus::Malformed);
  if (r.status == HelloStatus::Complete) check(r.consumed == wire.size());
  checkStream(wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  checkStream(input);
  checkWrappedBody(input);
  return 0;
}
