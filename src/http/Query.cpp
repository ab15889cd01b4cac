#include "http/Query.h"

#include "text/Hex.h"

namespace vorn::http {
namespace {

// Appends the decoded form of `in` to `out`. On a bad escape it returns false
// and leaves whatever it had appended so far; callers roll back.
bool appendUnescaped(std::string_view in, std::string& out) {
  // Most components carry no escape at all: copy them in one go.
  if (in.find_first_of("%+") == std::string_view::npos) {
    out.append(in);
    return true;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;  // needs two more bytes
      const int high = text::HexDigitValue(in[i + 1]);
      const int low = text::HexDigitValue(in[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool UnescapeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  if (!appendUnescaped(in, out)) {
    out.clear();
    return false;
  }
  return true;
}

Query Query::Parse(std::string_view raw) {
  Query query;
  if (raw.empty()) return query;
  // Decoding never lengthens a component, so one reservation covers every pair.
  query.text_.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;

    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);

    const std::size_t start = query.text_.size();
    if (!appendUnescaped(name, query.text_)) {
      query.text_.resize(start);
      continue;
    }
    const std::size_t valueStart = query.text_.size();
    if (!appendUnescaped(value, query.text_)) {
      query.text_.resize(start);
      continue;
    }
    query.entries_.push_back(
        Entry{start, valueStart - start, valueStart, query.text_.size() - valueStart});
  }
  return query;
}

const Query::Entry* Query::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (slice(entry.nameOffset, entry.nameSize) == name) return &entry;
  }
  return nullptr;
}

bool Query::Has(std::string_view name) const {
  return find(name) != nullptr;
}

std::string_view Query::Get(std::string_view name) const {
  const Entry* entry = find(name);
  return entry == nullptr ? std::string_view() : slice(entry->valueOffset, entry->valueSize);
}

}  // namespace vorn::http
