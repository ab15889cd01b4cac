#pragma once

// Reads the same bytes with ScanRequestHead and with RequestHeadParser and
// tells where the two disagree. Shared by the scanner's unit test and its
// fuzz target.
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "http/RequestHead.h"
#include "http/RequestHeadScan.h"

namespace vorn::http::check {

// Everything a head tells the connection, in one text.
inline std::string Describe(const RequestHead& head) {
  std::string text =
      std::string(head.method_string()) + " " + std::to_string(static_cast<int>(head.method())) +
      " " + std::string(head.target()) + " " + std::to_string(head.version()) + " " +
      (head.KeepAlive() ? "keep" : "close") + (head.HasBody() ? " body" : "") +
      (head.Chunked() ? " chunked" : "") + " " + std::to_string(head.ContentLength());
  for (const auto& field : head) {
    text += "\n" + std::to_string(static_cast<int>(field.name())) + " [" +
            std::string(field.name_string()) + "] [" + std::string(field.value()) + "]";
  }
  return text;
}

// The empty text when the scanner agrees with the parser on `bytes`:
// - a head the scanner reads, the parser reads alike, to the same length;
// - where the scanner waits for more, the parser refuses nothing yet;
// - a head the scanner does not read leaves no fields behind.
inline std::string ScanDisagreement(std::string_view bytes, std::size_t headerLimit) {
  RequestHead scanned;
  const HeadScan scan = ScanRequestHead(bytes, headerLimit, scanned);

  RequestHead parsed;
  RequestHeadParser parser(parsed);
  parser.header_limit(static_cast<std::uint32_t>(headerLimit));
  parser.body_limit(boost::none);
  ErrorCode error;
  std::size_t used = 0;
  try {
    used = parser.Put(bytes, error);
  } catch (const std::exception& e) {
    error = bhttp::error::bad_field;
  }
  const bool parserRead = !error && parser.is_header_done() && !parser.FieldTooLarge();

  switch (scan.outcome) {
    case HeadScan::read:
      if (!parserRead) return "scanned a head the parser did not read: " + error.message();
      if (used != scan.size) {
        return "head lengths differ: " + std::to_string(scan.size) + " and " + std::to_string(used);
      }
      if (Describe(scanned) != Describe(parsed)) {
        return "heads differ:\n" + Describe(scanned) + "\n--- parser:\n" + Describe(parsed);
      }
      return {};
    case HeadScan::incomplete:
      if (scanned.size() != 0) return "an incomplete head left fields behind";
      if (error != bhttp::error::need_more || parser.FieldTooLarge()) {
        return "waits for more where the parser answers: " + error.message();
      }
      return {};
    case HeadScan::leftToParser:
      if (scanned.size() != 0) return "a head left to the parser left fields behind";
      return {};
  }
  return "unknown outcome";
}

}  // namespace vorn::http::check
