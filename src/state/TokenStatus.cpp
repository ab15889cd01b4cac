#include "state/TokenStatus.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text/Utf8.h"

namespace vorn::state {
namespace {

using Json = nlohmann::json;

// Whether a member name from the reply equals a lower-case ASCII name, either
// exactly or under Unicode simple case folding of each code point.
bool namesMatch(std::string_view name, std::string_view ours) {
  if (name == ours) return true;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (pos < name.size()) {
    const text::Decoded decoded = text::DecodeUtf8(name, pos);
    pos += decoded.width;
    const UChar32 folded = u_foldCase(static_cast<UChar32>(decoded.cp), U_FOLD_CASE_DEFAULT);
    if (i == ours.size() || folded != static_cast<unsigned char>(ours[i])) return false;
    ++i;
  }
  return i == ours.size();
}

// Where the next value goes.
enum class Slot { None, Success, Data, Valid, Full, Clear, Ignore };

// The containers open around the next event.
enum class Frame { Top, Data, Skipped };

constexpr std::string_view slotName(Slot slot) {
  switch (slot) {
    case Slot::Success:
      return "success";
    case Slot::Data:
      return "data";
    case Slot::Valid:
      return "valid";
    case Slot::Full:
      return "full";
    case Slot::Clear:
      return "clear";
    default:
      return "";
  }
}

enum class Kind { Null, Boolean, Number, String, Object, Array };

class Reader final : public nlohmann::json_sax<Json> {
 public:
  TokenStatus status;
  std::string error;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool truth) override { return value(Kind::Boolean, truth); }
  bool number_integer(number_integer_t) override { return value(Kind::Number); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Number); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Number); }
  bool string(string_t&) override { return value(Kind::String); }
  bool binary(binary_t&) override { return value(Kind::String); }
  bool start_object(std::size_t) override { return value(Kind::Object); }
  bool start_array(std::size_t) override { return value(Kind::Array); }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool key(string_t& name) override {
    if (skipping()) return true;
    slot_ = Slot::Ignore;
    if (frames_.back() == Frame::Top) {
      for (Slot s : {Slot::Success, Slot::Data}) {
        if (namesMatch(name, slotName(s))) slot_ = s;
      }
    } else {
      for (Slot s : {Slot::Valid, Slot::Full, Slot::Clear}) {
        if (namesMatch(name, slotName(s))) slot_ = s;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The parser's own message quotes the text it read last; the reply is
    // not ours to copy into a log line, so only the position is kept.
    error = "token service reply is not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool skipping() const { return !frames_.empty() && frames_.back() == Frame::Skipped; }

  // A value begins: the whole reply (slot None), or the value of the member
  // named last in the innermost container that is read.
  bool value(Kind kind, bool truth = false) {
    const bool opens = kind == Kind::Object || kind == Kind::Array;
    if (skipping() || slot_ == Slot::Ignore) {
      if (opens) frames_.push_back(Frame::Skipped);
      return true;
    }
    switch (slot_) {
      case Slot::None:
        if (kind == Kind::Object) {
          frames_.push_back(Frame::Top);
          return true;
        }
        if (kind == Kind::Null) return true;  // every member false
        error = "token service reply is not a JSON object";
        return false;
      case Slot::Data:
        // A second "data" merges into the first: only the members it carries
        // change. A null one is all false.
        if (kind == Kind::Object) {
          frames_.push_back(Frame::Data);
          return true;
        }
        if (kind == Kind::Null) {
          status.Data = {};
          return true;
        }
        error = "token service reply: member \"data\" is not an object";
        return false;
      default:
        if (kind == Kind::Null || kind == Kind::Boolean) {
          *truthTarget() = truth;
          return true;
        }
        error = "token service reply: member \"" + std::string(slotName(slot_)) +
                "\" is not true or false";
        return false;
    }
  }

  bool* truthTarget() {
    switch (slot_) {
      case Slot::Success:
        return &status.Success;
      case Slot::Valid:
        return &status.Data.Valid;
      case Slot::Full:
        return &status.Data.Full;
      default:
        return &status.Data.Clear;
    }
  }

  std::vector<Frame> frames_;
  Slot slot_ = Slot::None;
};

}  // namespace

Reading<TokenStatus> ReadTokenStatus(std::string_view body) {
  using Result = Reading<TokenStatus>;
  if (body.empty()) return Result::Failure("token service reply is empty");
  // The parser would pass over a byte order mark; it is not white space.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Result::Failure("token service reply is not valid JSON (at byte 1)");
  }
  // The parser takes a NUL byte for the end of the input and would accept
  // whatever follows it. Valid JSON has none: not between values, and not
  // unescaped inside a string.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return Result::Failure("token service reply is not valid JSON (at byte " +
                           std::to_string(nul + 1) + ")");
  }
  Reader reader;
  const bool ok = Json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    if (reader.error.empty()) reader.error = "token service reply is not valid JSON";
    return Result::Failure(std::move(reader.error));
  }
  return {reader.status, {}};
}

}  // namespace vorn::state
