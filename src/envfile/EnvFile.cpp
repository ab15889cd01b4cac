#include "envfile/EnvFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "text/Utf8.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name.

namespace vorn::envfile {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr char32_t replacementChar = text::ReplacementChar;

// Variable references may copy earlier values any number of times, so a small
// file can describe a value of astronomic size ("A=$A$A" repeated). Parsing
// fails once the text copied in by references exceeds this budget, instead of
// exhausting memory at start-up; literal text is bounded by the file itself.
constexpr std::size_t expansionBudget = std::size_t{64} << 20;

// ---------------------------------------------------------------------------
// Character classes and UTF-8.

using text::Decoded;

bool isBlank(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

// Every Unicode white-space character (the White_Space property).
bool isWhiteSpace(char32_t c) {
  if (c <= 0xFF) return c == '\n' || isBlank(c);
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Names are checked byte by byte, each byte read as an ISO 8859-1 character:
// letters and numerals of that set, ".", "_" and the blanks.
bool isNameByte(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  if (b == '_' || b == '.' || isBlank(b)) return true;
  switch (b) {
    case 0xAA:
    case 0xB2:
    case 0xB3:
    case 0xB5:
    case 0xB9:
    case 0xBA:
      return true;
    default:
      return (b >= 0xBC && b <= 0xBE) || (b >= 0xC0 && b != 0xD7 && b != 0xF7);
  }
}

bool isReferenceNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ---------------------------------------------------------------------------
// Quoting for error texts.

struct CodeRange {
  char32_t first;
  char32_t last;
};

constexpr CodeRange printRanges[] = {
#include "envfile/PrintRanges.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const auto* it = std::upper_bound(std::begin(printRanges), std::end(printRanges), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(printRanges) && c <= std::prev(it)->last;
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += hexDigits[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (isPrintable(c)) {
    text::AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

// The character whose ISO 8859-1 code is b, in UTF-8.
std::string latin1Char(unsigned char b) {
  std::string out;
  text::AppendUtf8(out, b);
  return out;
}

// ---------------------------------------------------------------------------
// Value transformations.

// Two passes over a double-quoted value. First, a backslash and the following
// character (not a line feed) form a pair; "\n" and "\r" become control
// characters, other pairs stay. Then a backslash before anything but "$" is
// dropped, keeping the character. A backslash before "$" survives both passes
// so that the reference stays literal. Working on bytes instead of characters
// gives the same result: no byte of a multi-byte character is a backslash.
std::string unescapeDoubleQuoted(std::string_view raw) {
  std::string paired;
  paired.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] != '\n') {
      const char next = raw[++i];
      if (next == 'n') {
        paired += '\n';
      } else if (next == 'r') {
        paired += '\r';
      } else {
        paired += '\\';
        paired += next;
      }
    } else {
      paired += raw[i];
    }
  }
  std::string out;
  out.reserve(paired.size());
  for (std::size_t i = 0; i < paired.size(); ++i) {
    if (paired[i] == '\\' && i + 1 < paired.size() && paired[i + 1] != '$') ++i;
    out += paired[i];
  }
  return out;
}

// CR LF pairs become LF, in one left-to-right pass (so CR CR LF gives CR LF).
std::string foldLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The parser.

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(foldLineEnds(text)), src_(text_) {}

  ParseResult Run() {
    ParseResult result;
    result.ok = parseAll();
    if (result.ok) {
      result.values = std::move(values_);
    } else {
      result.error = std::move(error_);
    }
    return result;
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool parseAll() {
    for (;;) {
      pos_ = skipWhile(pos_, isWhiteSpace);
      if (pos_ == src_.size()) return true;
      if (src_[pos_] == '#') {
        const std::size_t lineFeed = src_.find('\n', pos_);
        if (lineFeed == npos) return true;
        pos_ = lineFeed;
        continue;
      }
      if (!parseStatement()) return false;
    }
  }

  bool parseStatement() {
    // "export" is a prefix only when a blank follows it; otherwise it simply
    // begins the name ("exportKEY", "export=1").
    if (src_.substr(pos_).starts_with("export") && pos_ + 6 < src_.size() &&
        isBlank(text::DecodeUtf8(src_, pos_ + 6).cp)) {
      pos_ = skipWhile(pos_ + 6, isBlank);
    }
    const std::size_t nameStart = pos_;
    const std::size_t stop = nameStop(nameStart);
    if (stop < src_.size() && src_[stop] != '=' && src_[stop] != ':') {
      const auto bad = static_cast<unsigned char>(src_[stop]);
      return fail("unexpected character " + QuoteText(latin1Char(bad)) + " in variable name near " +
                  QuoteText(src_.substr(nameStart)));
    }
    if (nameStart == src_.size()) return fail("zero length string");

    // Without a separator up to the end of the text the statement has the empty
    // name and the rest is read as its (unquoted) value; it has no effect.
    std::string name;
    std::size_t valueStart = nameStart;
    if (stop < src_.size()) {
      name = trimTrailingWhiteSpace(src_.substr(nameStart, stop - nameStart));
      valueStart = stop + 1;
    }
    pos_ = skipWhile(valueStart, isBlank);

    std::string value;
    if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'')) {
      if (!parseQuoted(name, value)) return false;
    } else if (!parseUnquoted(name, value)) {
      return false;
    }
    if (!name.empty()) values_.insert_or_assign(std::move(name), std::move(value));
    return true;
  }

  // The first byte at or after `from` that is not a name byte (the separators
  // included), or the end of the text. The search crosses line ends, so
  // statements without a separator would rescan the same tail again and again;
  // the last answer is kept because every later start inside the scanned stretch
  // stops at the same byte.
  std::size_t nameStop(std::size_t from) {
    if (!(scanValid_ && from >= scanFrom_ && from <= scanStop_)) {
      std::size_t i = from;
      while (i < src_.size() && isNameByte(static_cast<unsigned char>(src_[i]))) ++i;
      scanFrom_ = from;
      scanStop_ = i;
      scanValid_ = true;
    }
    return scanStop_;
  }

  // The closing quote is the first later quote of the same kind that does not
  // follow a backslash. A run of quotes at the end of the raw text is dropped,
  // so an escaped quote right before the closing one disappears while its
  // backslash stays.
  bool parseQuoted(std::string_view name, std::string& value) {
    const std::size_t open = pos_;
    const char quote = src_[open];
    std::size_t close = open + 1;
    while (close < src_.size() && !(src_[close] == quote && src_[close - 1] != '\\')) ++close;
    if (close == src_.size()) {
      const std::size_t lineFeed = src_.find('\n', open);
      return fail("unterminated quoted value " +
                  std::string(src_.substr(open, lineFeed == npos ? npos : lineFeed - open)));
    }
    std::string_view raw = src_.substr(open + 1, close - open - 1);
    while (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
    pos_ = close + 1;
    if (quote == '\'') {
      value.assign(raw);
      return true;
    }
    return expandReferences(name, unescapeDoubleQuoted(raw), value);
  }

  // Runs to the line end (LF or CR), which is where parsing resumes.
  bool parseUnquoted(std::string_view name, std::string& value) {
    std::size_t lineEnd = src_.find_first_of("\n\r", pos_);
    if (lineEnd == npos) lineEnd = src_.size();
    std::u32string line;
    for (std::size_t i = pos_; i < lineEnd;) {
      const Decoded d = text::DecodeUtf8(src_, i);
      line += d.cp;
      i += d.width;
    }
    pos_ = lineEnd;

    // The comment starts at the last "#" that follows a blank; a "#" as the
    // first character belongs to the value.
    std::size_t end = line.size();
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && isBlank(line[i - 1])) {
        end = i;
        break;
      }
    }
    std::size_t begin = 0;
    while (begin < end && isBlank(line[begin])) ++begin;
    while (end > begin && isBlank(line[end - 1])) --end;
    std::string text;
    text.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) text::AppendUtf8(text, line[i]);
    return expandReferences(name, text, value);
  }

  // Replaces each reference: an optional backslash, "$", an optional "(", an
  // optional "{", an optional name of [A-Z0-9_], an optional "}". The scan is
  // one left-to-right pass and replacement text is not scanned again.
  //
  // A reference with "(" (as in "$(NAME)") is kept as it stands: the node never
  // runs commands and does not treat "$(" as another spelling of "${", so what
  // the operator wrote is what the variable gets.
  bool expandReferences(std::string_view name, std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
      const bool escaped = in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '$';
      if (!escaped && in[i] != '$') {
        out += in[i++];
        continue;
      }
      const std::size_t start = i;
      std::size_t k = escaped ? i + 2 : i + 1;
      const bool paren = k < in.size() && in[k] == '(';
      if (paren) ++k;
      if (k < in.size() && in[k] == '{') ++k;
      const std::size_t refStart = k;
      while (k < in.size() && isReferenceNameByte(in[k])) ++k;
      const std::string_view ref = in.substr(refStart, k - refStart);
      if (k < in.size() && in[k] == '}') ++k;
      const std::string_view whole = in.substr(start, k - start);
      i = k;

      if (escaped) {
        out += whole.substr(1);
      } else if (paren || ref.empty()) {
        out += whole;
      } else if (const auto it = values_.find(ref); it != values_.end()) {
        if (it->second.size() > expansionBudget - expanded_) {
          return fail("variable references in the value of " + QuoteText(name) +
                      " expand to more than 64 MiB");
        }
        expanded_ += it->second.size();
        out += it->second;
      }
    }
    return true;
  }

  template <typename Pred>
  std::size_t skipWhile(std::size_t pos, Pred pred) const {
    while (pos < src_.size()) {
      const Decoded d = text::DecodeUtf8(src_, pos);
      if (!pred(d.cp)) break;
      pos += d.width;
    }
    return pos;
  }

  // Name bytes are single bytes, but white space at the end of a name is judged
  // by characters: only U+0085 and U+00A0 (C2 85, C2 A0) can occur there
  // beside the ASCII blanks.
  static std::string trimTrailingWhiteSpace(std::string_view name) {
    for (;;) {
      if (!name.empty() && isWhiteSpace(static_cast<unsigned char>(name.back())) &&
          static_cast<unsigned char>(name.back()) < 0x80) {
        name.remove_suffix(1);
      } else if (name.size() >= 2 && static_cast<unsigned char>(name[name.size() - 2]) == 0xC2 &&
                 (static_cast<unsigned char>(name.back()) == 0x85 ||
                  static_cast<unsigned char>(name.back()) == 0xA0)) {
        name.remove_suffix(2);
      } else {
        return std::string(name);
      }
    }
  }

  std::string text_;
  std::string_view src_;
  std::size_t pos_ = 0;
  EnvMap values_;
  std::string error_;
  std::size_t expanded_ = 0;
  bool scanValid_ = false;
  std::size_t scanFrom_ = 0;
  std::size_t scanStop_ = 0;
};

// ---------------------------------------------------------------------------
// File access and the process environment.

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Reads the whole file; returns the error text, empty on success.
std::string readWholeFile(const std::string& path, std::string& out) {
  if (path.find('\0') != std::string::npos) return "open " + path + ": " + errnoText(EINVAL);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "open " + path + ": " + errnoText(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "read " + path + ": " + errnoText(errno);
    }
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Names of all entries of the process environment, even those with an empty
// value. An entry without "=" counts under its whole text, so it is never
// shadowed either.
std::set<std::string, std::less<>> presentNames() {
  std::set<std::string, std::less<>> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = text::DecodeUtf8(text, i);
    if (d.width == 1 && d.cp == replacementChar) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else {
      appendEscaped(out, d.cp);
    }
    i += d.width;
  }
  out += '"';
  return out;
}

ParseResult ParseEnvText(std::string_view text) {
  return Parser(text).Run();
}

LoadResult LoadEnvFile(const std::string& path) {
  std::string text;
  if (std::string error = readWholeFile(path, text); !error.empty()) return {false, error};
  ParseResult parsed = ParseEnvText(text);
  if (!parsed.ok) return {false, std::move(parsed.error)};

  // Presence is decided once, before the first setenv, so the outcome does not
  // depend on the order of the map.
  const auto present = presentNames();
  for (const auto& [name, value] : parsed.values) {
    if (present.contains(name)) continue;
    // The environment cannot hold these; they are skipped silently.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    ::setenv(name.c_str(), value.c_str(), 0);
  }
  return {true, {}};
}

}  // namespace vorn::envfile
