/*
 * Pins down which token service replies can be read and what they grant. ReadTokenStatus takes the
 * raw body and yields either a value or an error text. A table of replies covers the matching of
 * names, nulls, duplicates and malformed JSON, and separate tests fix the wording of the errors
 * and the handling of very deep nesting.
 */
#include <gtest/gtest.h>

#include "state/TokenStatus.h"

namespace vorn::state {
namespace {

// What a reply grants, or that it cannot be read.
struct Outcome {
  // The rows of the table fill these members by position, and those left out keep their defaults.
  // So {true, true} is a readable reply with success set and nothing granted, and {true} one that
  // grants nothing at all. Reordering the members would silently change the meaning of the rows.
  bool readable = true;
  bool success = false;
  bool valid = false;
  bool full = false;
  bool clear = false;
};

constexpr Outcome unreadable{false};

struct ReplyCase {
  std::string name;
  std::string body;
  Outcome expected;
};

class TokenStatusTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(TokenStatusTest, Reads) {
  const auto& c = GetParam();
  auto reading = ReadTokenStatus(c.body);
  // Fatal on a mismatch, because the lines below rely on it: past this point a reading without a
  // value is one the row expected, and it must carry an error text.
  ASSERT_EQ(reading.value.has_value(), c.expected.readable) << reading.error;
  if (!reading.value) {
    EXPECT_FALSE(reading.error.empty());
    return;
  }
  const TokenStatus& s = *reading.value;
  EXPECT_EQ(s.Success, c.expected.success);
  EXPECT_EQ(s.Data.Valid, c.expected.valid);
  EXPECT_EQ(s.Data.Full, c.expected.full);
  EXPECT_EQ(s.Data.Clear, c.expected.clear);
}

// Names match regardless of case, but "_" and "-" count. A null member reads as false. Repeated
// "data" objects merge, the later of two equal members decides, and a later null "data" wipes what
// came before. A wrong type makes the whole reply unreadable instead of counting as false. In the
// literals, "\x64" spells "d" because a plain d after "\xB0" would be taken as another hex digit.
// The NUL rows pass their lengths, 18 and 24, since a string built from the bare literal would end
// at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenStatusTest,
    testing::Values(
        ReplyCase{"AllTrue",
                  R"({"success":true,"data":{"valid":true,"full":true,"clear":true}})",
                  {true, true, true, true, true}},
        ReplyCase{"ValidWithoutFull",
                  R"({"success":true,"data":{"valid":true}})",
                  {true, true, true, false, false}},
        ReplyCase{"NoData", R"({"success":true})", {true, true, false, false, false}},
        ReplyCase{"NullData", R"({"success":true,"data":null})", {true, true}},
        ReplyCase{"NullMembers",
                  R"({"success":null,"data":{"valid":null,"full":true}})",
                  {true, false, false, true, false}},
        ReplyCase{"TopLevelNull", " null ", {true}}, ReplyCase{"EmptyObject", "{}", {true}},
        ReplyCase{"Capitals",
                  R"({"SUCCESS":true,"Data":{"VALID":true,"fUlL":true,"Clear":true}})",
                  {true, true, true, true, true}},
        ReplyCase{"SimpleCaseFolding",
                  // U+017F LATIN SMALL LETTER LONG S folds to "s".
                  "{\"\xC5\xBF\x75\x63\x63\x65\xC5\xBF\xC5\xBF\":true,\"data\":{\"valid\":true}}",
                  {true, true, true}},
        // U+0130 has no simple folding to "i".
        ReplyCase{"DottedCapitalIIsNotI",
                  "{\"success\":true,\"data\":{\"val\xC4\xB0\x64\":true}}",
                  {true, true, false}},
        ReplyCase{"UnderscoreCounts", R"({"suc_cess":true,"data":{"va-lid":true}})", {true}},
        ReplyCase{
            "ExtraMembersAtAnyDepth",
            R"({"x":{"success":false,"data":[1,{"valid":false}]},"success":true,)"
            R"("data":{"valid":true,"more":{"full":false},"list":[[],{}]},"n":1.5e3,"s":"t"})",
            {true, true, true}},
        ReplyCase{"DuplicateDataMerged",
                  R"({"data":{"valid":true},"data":{"full":true},"success":true})",
                  {true, true, true, true, false}},
        ReplyCase{"DuplicateMemberLaterDecides",
                  R"({"success":true,"success":false,"data":{"valid":true,"VALID":false}})",
                  {true, false, false}},
        ReplyCase{"LaterNullDataClears",
                  R"({"success":true,"data":{"valid":true},"data":null})",
                  {true, true, false}},
        ReplyCase{"WhiteSpaceAround", " \t\r\n{\"success\" : true} \n", {true, true}},
        ReplyCase{"SuccessAsString", R"({"success":"true","data":{"valid":true}})", unreadable},
        ReplyCase{"ValidAsNumber", R"({"success":true,"data":{"valid":1}})", unreadable},
        ReplyCase{"DataAsArray", R"({"success":true,"data":[]})", unreadable},
        ReplyCase{"DataAsTrue", R"({"success":true,"data":true})", unreadable},
        ReplyCase{"ClearAsObject", R"({"data":{"clear":{}}})", unreadable},
        ReplyCase{"TopLevelArray", "[]", unreadable}, ReplyCase{"TopLevelTrue", "true", unreadable},
        ReplyCase{"TopLevelString", R"("success")", unreadable}, ReplyCase{"Empty", "", unreadable},
        ReplyCase{"OnlyWhiteSpace", "  \n", unreadable},
        ReplyCase{"NotJson", "<html>Unauthorized</html>", unreadable},
        ReplyCase{"Truncated", R"({"success":true,"data":{"valid":true})", unreadable},
        ReplyCase{"TextAfterTheValue", R"({"success":true} {})", unreadable},
        ReplyCase{"TrailingComma", R"({"success":true,})", unreadable},
        ReplyCase{"SingleQuotes", "{'success':true}", unreadable},
        ReplyCase{"Comment", "{\"success\":true /* yes */}", unreadable},
        ReplyCase{"ByteOrderMark", "\xEF\xBB\xBF{\"success\":true}", unreadable},
        ReplyCase{"NulAfterTheValue", std::string("{\"success\":true}\0{", 18), unreadable},
        ReplyCase{"NulInAString", std::string("{\"x\":\"\0\",\"success\":true}", 24), unreadable},
        ReplyCase{"InvalidUtf8InAName", "{\"succ\xFF\":true}", unreadable}),
    [](const auto& info) { return info.param.name; });

TEST(TokenStatusErrorTest, TextNamesTheProblemWithoutQuotingTheReply) {
  // The message names the member in lower case even when the reply spells it "Data". In the last
  // row the input is 14 bytes long and ends inside a string, so the position given, 15, is one
  // past its end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "token service reply is empty"},
      {R"({"success":"secret-token"})",
       "token service reply: member \"success\" is not true or false"},
      {R"({"Data":7})", "token service reply: member \"data\" is not an object"},
      {"[1]", "token service reply is not a JSON object"},
      {"{\"secret-token", "token service reply is not valid JSON (at byte 15)"},
  };
  for (const auto& [body, error] : cases) {
    auto reading = ReadTokenStatus(body);
    EXPECT_FALSE(reading.value);
    EXPECT_EQ(reading.error, error);
    // Adds to the comparison above: it also fails when an expected text in the table is itself
    // changed to quote the reply.
    EXPECT_EQ(reading.error.find("secret"), std::string::npos);
  }
}

TEST(TokenStatusErrorTest, DeepNestingInAnUnknownMemberIsRead) {
  // 100000 arrays inside each other would be likely to exhaust the stack of a parser that recurses
  // once per level. "data" comes after them, so Valid is true just when reading carries on
  // correctly behind the skipped member.
  std::string body = R"({"success":true,"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + R"(,"data":{"valid":true}})";
  auto reading = ReadTokenStatus(body);
  // Has to be fatal, as the next line dereferences the value.
  ASSERT_TRUE(reading.value) << reading.error;
  EXPECT_TRUE(reading.value->Data.Valid);
}

}  // namespace
}  // namespace vorn::state
