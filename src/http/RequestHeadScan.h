#pragma once

#include <cstddef>
#include <string_view>

#include "http/RequestHead.h"

namespace vorn::http {

// What ScanRequestHead made of the bytes it was given.
struct HeadScan {
  enum Outcome {
    read,          // the head was read: it is `size` bytes long
    incomplete,    // all is well so far, but the head goes on past the bytes
    leftToParser,  // the head is not in the common form, or not within the limit
  };
  Outcome outcome;
  std::size_t size = 0;
};

// Reads a request head from the start of `bytes`, within `headerLimit`
// bytes, in the form nearly every client sends: no folded lines, a body
// framed by one plain Content-Length or not at all, a Connection field of
// "close" or "keep-alive" alone. A head that is read fills `head` exactly as
// RequestHeadParser fills it from the same bytes. Anything else (another
// framing, a byte the parser refuses, a head over the limit) is left to the
// parser, which gives the same answer it always did, and `head` is left
// without fields.
//
// Why: the parser's general tokenizer costs about a quarter of a small
// request's instructions, most of it spent on cases that do not arise here.
HeadScan ScanRequestHead(std::string_view bytes, std::size_t headerLimit, RequestHead& head);

}  // namespace vorn::http
