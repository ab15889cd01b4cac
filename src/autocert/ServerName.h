#pragma once

#include <string>
#include <string_view>

namespace vorn::autocert {

// A server name made comparable, or why it cannot serve as a certificate's host name.
struct NormalisedName {
  std::string name;   // lower case, every label in ASCII ("xn--" for Unicode labels)
  std::string error;  // "" when the name is usable
};

// Takes the server name of a client hello (or the configured host name) to the form under
// which certificates are kept: leading and trailing dots removed, at least two labels, then
// UTS #46 ToASCII with non-transitional processing, the STD3 ASCII rules and the hyphen,
// bidi and joiner checks, but without the DNS length limits. The capital and the Unicode
// forms of a name give the same result as its lower-case "xn--" form.
NormalisedName NormaliseServerName(std::string_view serverName);

}  // namespace vorn::autocert
