#pragma once

#include <map>
#include <string>
#include <string_view>

// The environment file ".env": the operator's way to preload configuration
// variables into the process environment at start-up.
//
// File format, in brief (the parser follows these rules exactly):
// - A carriage return directly followed by a line feed counts as one line feed,
//   everywhere, quoted values included; a lone carriage return stays.
// - Statements are "NAME=value" or "NAME: value", optionally preceded by
//   "export" and at least one blank. White space between statements is skipped;
//   a "#" where a statement could start begins a comment to the line end.
// - A name runs to the first "=" or ":" (even across line ends) and may hold
//   ASCII letters and digits, "_", ".", blanks and the ISO 8859-1 letters and
//   numerals, byte by byte; trailing white space is cut off.
// - Single-quoted values are taken literally. Double-quoted values resolve
//   backslash escapes ("\n", "\r", a backslash before any other character
//   yields that character) and variable references. Quoted values may span
//   lines; the closing quote is the first one not preceded by a backslash.
// - Unquoted values run to the line end, are decoded as UTF-8 (U+FFFD for
//   each invalid byte), lose an inline comment (from the last "#" that follows
//   a blank), lose surrounding blanks and resolve variable references.
// - A variable reference ($NAME, ${NAME}, with upper-case ASCII letters,
//   digits and "_") is replaced by the value that an earlier statement of the
//   same file gave NAME, else by the empty text; the process environment is
//   never consulted. A backslash before "$" keeps the reference literally.
//   "$(" is no reference form here: "$(NAME)" stays as written, and nothing in
//   the file is ever executed.
//
// "Blank" means tab, vertical tab, form feed, carriage return, space, U+0085
// and U+00A0; a line feed is not a blank.
namespace vorn::envfile {

// Variable name to value, both byte strings.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// The outcome of ParseEnvText: the variables when ok, else the error text.
struct ParseResult {
  bool ok = false;
  EnvMap values;      // Empty unless ok.
  std::string error;  // Empty when ok.
};

// Parses the text of an environment file. Pure: reads neither the process
// environment nor any file. The first error ends parsing and no variables are
// returned with it. When several statements give the same name, the last one
// wins. Statements with an empty name (a trailing line without a separator,
// or "=value") are left out of the result: such a variable can never be set.
ParseResult ParseEnvText(std::string_view text);

// The outcome of LoadEnvFile: ok, or the reason nothing was applied.
struct LoadResult {
  bool ok = false;
  std::string error;  // Empty when ok.
};

// Reads the whole file at path, parses it and, only when it parsed without
// error, sets every variable that is not already present in the process
// environment (present with the empty value counts as present). Presence is
// decided once, before anything is set. A variable the operating system
// refuses (a value holding a NUL byte) is skipped without a message.
// Not thread-safe: it changes the process environment, so it belongs at the
// very beginning of start-up, before any other thread exists.
LoadResult LoadEnvFile(const std::string& path);

// Quotes text the way error messages of this unit show it: in double quotes,
// with the quote and backslash escaped, printable characters as they are,
// "\n" and its siblings for control characters with a short escape, "\xNN"
// for other ASCII controls and for bytes that are not valid UTF-8, and
// "\uNNNN" / "\UNNNNNNNN" for other non-printable characters (separators,
// format characters, private use, unassigned code points).
std::string QuoteText(std::string_view text);

}  // namespace vorn::envfile
