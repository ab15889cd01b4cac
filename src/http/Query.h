#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Form decoding of a URL query ("a=1&b=x+y"), the way browsers encode forms.
namespace vorn::http {

// Decodes one name or value of a query: "+" becomes a blank and "%XX" (two hex
// digits, either case) the byte XX. Returns false, with `out` cleared, when a
// "%" is not followed by two hex digits.
bool UnescapeQueryComponent(std::string_view in, std::string& out);

// The decoded name/value pairs of a query, in their order of appearance.
//
// Parsing splits the query at "&" (a semicolon is an ordinary character),
// skips empty pairs, splits each pair at its first "=" (a bare name has the
// empty value) and decodes both halves; a pair with an undecodable half is
// skipped whole. The Query owns its decoded text, so it may outlive `raw`.
class Query {
 public:
  static Query Parse(std::string_view raw);

  // Whether some pair carries exactly this (case-sensitive) name, whatever its value.
  bool Has(std::string_view name) const;

  // The value of the first pair with this name; the empty text when there is none.
  std::string_view Get(std::string_view name) const;

  // The number of pairs kept after decoding.
  std::size_t Size() const { return entries_.size(); }

 private:
  // Offsets into text_ rather than views, so that copies and moves of a Query
  // stay valid (a short text_ lives inside the object itself).
  struct Entry {
    std::size_t nameOffset;
    std::size_t nameSize;
    std::size_t valueOffset;
    std::size_t valueSize;
  };

  const Entry* find(std::string_view name) const;
  std::string_view slice(std::size_t offset, std::size_t size) const {
    return std::string_view(text_).substr(offset, size);
  }

  std::string text_;  // all decoded names and values, back to back
  std::vector<Entry> entries_;
};

}  // namespace vorn::http
