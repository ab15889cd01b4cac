#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Asio.h"

// A request head as the connection keeps it while the request is served: the
// head's bytes as sent, in one block, with a flat list of where the request
// line's parts and each field lie in it. Beast's tokenizer reads the bytes;
// what it finds is kept here rather than in Beast's field container, which
// allocates and links one node per field and costs more per request than
// reading the head. Most heads are read by ScanRequestHead instead, which
// fills a RequestHead the same way.
namespace vorn::http {

// The longest field name or value a request may carry: longer ones are
// refused like a header block over the limit, however far below the limit
// the whole block is.
inline constexpr std::size_t maxFieldSize = 65533;

class RequestHead {
  // Where a field's name and value lie in the head's text.
  struct Entry {
    bhttp::field name;
    std::uint32_t nameAt;
    std::uint32_t nameSize;
    std::uint32_t valueAt;
    std::uint32_t valueSize;
  };

 public:
  // One header field, as a view into the head.
  class Field {
   public:
    bhttp::field name() const { return entry_->name; }
    std::string_view name_string() const { return {text_ + entry_->nameAt, entry_->nameSize}; }
    std::string_view value() const { return {text_ + entry_->valueAt, entry_->valueSize}; }

   private:
    friend class RequestHead;
    Field(const char* text, const Entry* entry) : text_(text), entry_(entry) {}
    const char* text_;
    const Entry* entry_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;

    const_iterator() = default;
    Field operator*() const { return Field(text_, entry_); }
    const_iterator& operator++() {
      ++entry_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++entry_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return entry_ == other.entry_; }

   private:
    friend class RequestHead;
    const_iterator(const char* text, const Entry* entry) : text_(text), entry_(entry) {}
    const char* text_ = nullptr;
    const Entry* entry_ = nullptr;
  };

  // The header fields in the order they were sent.
  const_iterator begin() const { return {text_.data(), fields_.data()}; }
  const_iterator end() const { return {text_.data(), fields_.data() + fields_.size()}; }
  std::size_t size() const { return fields_.size(); }

  bhttp::verb method() const { return method_; }
  std::string_view method_string() const { return slice(methodAt_, methodSize_); }
  // The request target exactly as sent.
  std::string_view target() const { return slice(targetAt_, targetSize_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }

  // The first value of a field, or the empty text when the field is absent.
  std::string_view Find(bhttp::field name) const;
  // The same by name, in any case; for names Beast does not know, too.
  std::string_view Find(std::string_view name) const;

  // What the head says of the connection and the body, as the parser found it.
  bool KeepAlive() const { return keepAlive_; }
  // Whether a body follows the head; when it does, it is chunked or of the
  // declared length.
  bool HasBody() const { return hasBody_; }
  bool Chunked() const { return chunked_; }
  std::uint64_t ContentLength() const { return contentLength_; }

 private:
  friend class RequestHeadParser;
  friend class RequestHeadScanner;
  using Text = std::basic_string<char, std::char_traits<char>, net::recycling_allocator<char>>;

  // Takes room at once for a usual head's text and fields.
  void reserveUsual();

  std::string_view slice(std::size_t at, std::size_t size) const {
    return std::string_view(text_).substr(at, size);
  }

  // The memory comes from the loop thread's cache of freed blocks: a head is
  // made and dropped on every request.
  Text text_;
  std::vector<Entry, net::recycling_allocator<Entry>> fields_;
  bhttp::verb method_ = bhttp::verb::unknown;
  std::uint32_t methodAt_ = 0;
  std::uint32_t methodSize_ = 0;
  std::uint32_t targetAt_ = 0;
  std::uint32_t targetSize_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool hasBody_ = false;
  bool chunked_ = false;
  std::uint64_t contentLength_ = 0;
};

// Reads one request head into a RequestHead, and only the head: the body is
// left to the connection.
class RequestHeadParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestHeadParser(RequestHead& head) : head_(head) {}

  // Parses what it can of `bytes`, the head's next bytes, and returns how
  // many it used. The used bytes are copied into the head: the buffer they
  // come from is reused for the body once the head is read.
  std::size_t Put(std::string_view bytes, ErrorCode& ec);

  // Whether a field name or value longer than maxFieldSize ended the parse.
  bool FieldTooLarge() const { return fieldTooLarge_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int version, ErrorCode& ec) override;
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override;
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode& ec) override;
  std::size_t on_body_impl(beast::string_view, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode& ec) override;

  // Where a text the tokenizer found will lie in the head's text, once the
  // bytes of this step are copied; false when it does not lie in them.
  bool place(beast::string_view found, std::uint32_t& at) const;

  RequestHead& head_;
  // The bytes of the step under way, and the size of the head's text before it.
  std::string_view input_;
  std::size_t textBefore_ = 0;
  bool fieldTooLarge_ = false;
};

}  // namespace vorn::http
