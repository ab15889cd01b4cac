#include "http/RequestHead.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vorn::http {
namespace {

// Room taken at once for a head's text and its fields: a browser's head is
// about 500 bytes with a dozen fields. Growing by steps would cost an
// allocation per step; blocks of these sizes are kept in the loop thread's
// cache of freed blocks (which keeps none over about a kilobyte).
constexpr std::size_t usualTextSize = 1000;
constexpr std::size_t usualFieldCount = 16;

}  // namespace

void RequestHead::reserveUsual() {
  if (text_.capacity() < usualTextSize) {
    text_.reserve(usualTextSize);
    fields_.reserve(usualFieldCount);
  }
}

std::string_view RequestHead::Find(bhttp::field name) const {
  for (const Entry& entry : fields_) {
    if (entry.name == name) return Field(text_.data(), &entry).value();
  }
  return {};
}

std::string_view RequestHead::Find(std::string_view name) const {
  for (const Entry& entry : fields_) {
    Field field(text_.data(), &entry);
    if (entry.nameSize == name.size() && beast::iequals(field.name_string(), name)) {
      return field.value();
    }
  }
  return {};
}

std::size_t RequestHeadParser::Put(std::string_view bytes, ErrorCode& ec) {
  head_.reserveUsual();
  input_ = bytes;
  textBefore_ = head_.text_.size();
  std::size_t used = put(net::const_buffer(bytes.data(), bytes.size()), ec);
  // What the tokenizer found in this step lies in the used bytes.
  head_.text_.append(bytes.data(), used);
  input_ = {};
  return used;
}

bool RequestHeadParser::place(beast::string_view found, std::uint32_t& at) const {
  // Compared as addresses: the tokenizer's texts point into the input, but
  // for a folded field value, which it joins in a scratch buffer of its own.
  auto first = reinterpret_cast<std::uintptr_t>(found.data());
  auto begin = reinterpret_cast<std::uintptr_t>(input_.data());
  if (first < begin || first - begin > input_.size() ||
      found.size() > input_.size() - (first - begin)) {
    return false;
  }
  at = static_cast<std::uint32_t>(textBefore_ + (first - begin));
  return true;
}

void RequestHeadParser::on_request_impl(bhttp::verb method, beast::string_view methodText,
                                        beast::string_view target, int version, ErrorCode& ec) {
  head_.method_ = method;
  head_.methodSize_ = static_cast<std::uint32_t>(methodText.size());
  head_.targetSize_ = static_cast<std::uint32_t>(target.size());
  head_.version_ = static_cast<unsigned>(version);
  if (!place(methodText, head_.methodAt_) || !place(target, head_.targetAt_)) {
    ec = bhttp::error::bad_target;
  }
}

void RequestHeadParser::on_response_impl(int, beast::string_view, int, ErrorCode& ec) {
  // A request parser never reads a status line.
  ec = bhttp::error::bad_method;
}

void RequestHeadParser::on_field_impl(bhttp::field name, beast::string_view nameText,
                                      beast::string_view value, ErrorCode& ec) {
  if (nameText.size() > maxFieldSize || value.size() > maxFieldSize) {
    fieldTooLarge_ = true;
    ec = bhttp::error::header_limit;
    return;
  }
  RequestHead::Entry entry{name, 0, static_cast<std::uint32_t>(nameText.size()), 0,
                           static_cast<std::uint32_t>(value.size())};
  if (!place(nameText, entry.nameAt) || !place(value, entry.valueAt)) {
    // A value joined from folded lines: such lines are refused anyway.
    ec = bhttp::error::bad_field;
    return;
  }
  head_.fields_.push_back(entry);
}

void RequestHeadParser::on_header_impl(ErrorCode&) {
  head_.keepAlive_ = keep_alive();
  head_.hasBody_ = !is_done();
  head_.chunked_ = chunked();
  head_.contentLength_ = content_length().value_or(0);
}

// The connection reads bodies itself: the parser is never handed a byte
// past the head, so none of these can be reached.
void RequestHeadParser::on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode& ec) {
  ec = bhttp::error::unexpected_body;
}

std::size_t RequestHeadParser::on_body_impl(beast::string_view, ErrorCode& ec) {
  ec = bhttp::error::unexpected_body;
  return 0;
}

void RequestHeadParser::on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode& ec) {
  ec = bhttp::error::unexpected_body;
}

std::size_t RequestHeadParser::on_chunk_body_impl(std::uint64_t, beast::string_view,
                                                  ErrorCode& ec) {
  ec = bhttp::error::unexpected_body;
  return 0;
}

void RequestHeadParser::on_finish_impl(ErrorCode&) {}

}  // namespace vorn::http
