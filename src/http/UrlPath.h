#pragma once

#include <string>
#include <string_view>

// Request paths: percent-decoding, percent-encoding and the canonical form
// that the router redirects to.
namespace vorn::http {

// Decodes "%XX" escapes (two hex digits, either case) in a request path; "+"
// stays "+". Returns false, with `out` cleared, on a "%" without two hex digits.
bool UnescapePath(std::string_view raw, std::string& out);

// Percent-encodes (upper-case hex) every byte that may not stand in a path as
// it is: everything except unreserved characters (letters, digits, "-._~"),
// sub-delimiters ("!$&'()*+,;="), ":", "@" and "/". UnescapePath reverses it.
std::string EscapePath(std::string_view path);

// The canonical form of a request path: a leading "/", no repeated "/", "."
// and ".." segments resolved lexically (".." at the root stays at the root),
// and a trailing "/" kept when the path had one and the result is not "/".
// "//download" and "/x/../download" give "/download"; "" and "/.." give "/".
std::string CleanPath(std::string_view path);

// Whether CleanPath would give `path` back unchanged, found without building
// its result: almost every request's path is already canonical.
bool IsCleanPath(std::string_view path);

}  // namespace vorn::http
