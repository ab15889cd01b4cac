/*
 * Runs NormaliseServerName over a table of inputs and checks that each yields either a normalised
 * name or an error, not both. Accepted names come back in lower case, with leading and trailing
 * dots gone and Unicode labels in their xn-- form. Refused ones leave the name empty and carry a
 * message: missing server name, too few labels or invalid character.
 */
#include <gtest/gtest.h>

#include <string>

#include "autocert/ServerName.h"

namespace vorn::autocert {
namespace {

// The label becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. The input is raw bytes, which lets a row pass malformed UTF-8.
struct NameCase {
  std::string label;
  std::string input;
  std::string name;  // expected normalised name; "" when refused
  // Only a part of the message, so the rest of its wording can change; unused when a name is
  // expected.
  std::string errorPart;
};

class ServerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServerNameTest, Normalises) {
  const NameCase& c = GetParam();
  NormalisedName result = NormaliseServerName(c.input);
  EXPECT_EQ(result.name, c.name);
  // An empty expected name marks a refusal. Such a row needs a non-empty errorPart, since
  // searching for an empty string succeeds on any error text.
  if (c.name.empty()) {
    EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
  } else {
    EXPECT_EQ(result.error, "");
  }
}

// Some literals are split after a hex escape because the escape takes in every hex digit that
// follows: without the split, the c of "cher" would be read as part of the byte before it.
INSTANTIATE_TEST_SUITE_P(
    Names, ServerNameTest,
    ::testing::Values(
        NameCase{"Plain", "node.example.com", "node.example.com", ""},
        NameCase{"Capitals", "Node.EXAMPLE.com", "node.example.com", ""},
        NameCase{"UnicodeLabel",
                 "b\xC3\xBC"
                 "cher.example",
                 "xn--bcher-kva.example", ""},
        NameCase{"UnicodeCapital",
                 "B\xC3\x9C"
                 "CHER.example",
                 "xn--bcher-kva.example", ""},
        NameCase{"PunycodeForm", "xn--bcher-kva.example", "xn--bcher-kva.example", ""},
        // Non-transitional processing keeps the sharp s instead of mapping it to "ss".
        NameCase{"SharpS", "fa\xC3\x9F.example", "xn--fa-hia.example", ""},
        NameCase{"LeadingAndTrailingDots", "..node.example.com..", "node.example.com", ""},
        // Labels are counted by ASCII dots, before the ideographic full stop becomes one.
        NameCase{"IdeographicStop",
                 "node\xE3\x80\x82"
                 "example",
                 "", "too few labels"},
        NameCase{"DigitsAndHyphen", "a-1.example", "a-1.example", ""},
        // No DNS length check: a label longer than 63 characters passes.
        NameCase{"LongLabel", std::string(70, 'a') + ".example", std::string(70, 'a') + ".example",
                 ""},
        NameCase{"Empty", "", "", "missing server name"},
        NameCase{"SingleLabel", "localhost", "", "too few labels"},
        NameCase{"SingleLabelWithDots", ".localhost.", "", "too few labels"},
        NameCase{"OnlyDots", "...", "", "too few labels"},
        NameCase{"Underscore", "my_node.example.com", "", "invalid character"},
        NameCase{"Space", "my node.example.com", "", "invalid character"},
        NameCase{"Slash", "a/b.example", "", "invalid character"},
        NameCase{"LeadingHyphen", "-node.example.com", "", "invalid character"},
        NameCase{"TrailingHyphen", "node-.example.com", "", "invalid character"},
        NameCase{"HyphensThirdAndFourth", "ab--cd.example.com", "", "invalid character"},
        NameCase{"BadPunycode", "xn--zz.example", "", "invalid character"},
        NameCase{"BidiMix", "a\xD7\x90.example", "", "invalid character"},
        NameCase{"StrayJoiner",
                 "a\xE2\x80\x8D"
                 "b.example",
                 "", "invalid character"},
        NameCase{"InvalidUtf8", "a\xFF.example", "", "invalid character"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vorn::autocert
