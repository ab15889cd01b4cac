/*
 * Turns reply bodies into plain structures. Each Parse function sends the body through object(),
 * then picks members with text(), or with requireText() where an empty value has to be refused.
 * The first fault found ends the reading with an empty optional; where the caller passes `error`,
 * it then holds that one reason, and success leaves it untouched. Nothing is kept between calls.
 */
#include "acme/Documents.h"

#include <nlohmann/json.hpp>

namespace vorn::acme {
namespace {

using Json = nlohmann::json;

constexpr std::string_view ErrorPrefix = "urn:ietf:params:acme:error:";

// The document as a JSON object; nothing (with the reason) otherwise.
std::optional<Json> object(std::string_view body, std::string& error) {
  // With exceptions turned off, malformed input yields a discarded value instead of a throw, so it
  // has to be tested before anything else is asked of it.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    error = "reply is not JSON";
    return std::nullopt;
  }
  if (!json.is_object()) {
    error = "reply is not a JSON object";
    return std::nullopt;
  }
  return json;
}

// A string member; "" when absent or of another type.
std::string text(const Json& json, const char* name) {
  // The type is tested before get(), which would throw on a number or null. Callers can't tell an
  // absent member from an empty or mistyped one.
  auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool requireText(const Json& json, const char* name, std::string& out, std::string& error) {
  // Because text() gives "" for all three cases, a member that is present but empty or not a
  // string is reported as lacking too.
  out = text(json, name);
  if (out.empty()) {
    error = std::string("reply lacks \"") + name + "\"";
    return false;
  }
  return true;
}

std::optional<Problem> problemMember(const Json& json) {
  // An "error" member that is not an object counts as no error; an object without "type" and
  // "detail" still gives a Problem, with both fields empty.
  auto it = json.find("error");
  if (it == json.end() || !it->is_object()) return std::nullopt;
  return Problem{text(*it, "type"), text(*it, "detail")};
}

}  // namespace

std::string Problem::Describe() const {
  if (detail.empty()) return type;
  if (type.empty()) return detail;
  return type + ": " + detail;
}

bool Problem::Is(std::string_view shortType) const {
  // The length test forces prefix and short type to meet exactly: "badNonce" needs 27 + 8 = 35
  // characters. Without it, a type ending in "xbadNonce" would match as well.
  return type.size() == ErrorPrefix.size() + shortType.size() && type.starts_with(ErrorPrefix) &&
         type.ends_with(shortType);
}

std::optional<Problem> ParseProblem(std::string_view body) {
  std::string ignored;
  auto json = object(body, ignored);
  if (!json) return std::nullopt;
  Problem problem{text(*json, "type"), text(*json, "detail")};
  // A JSON object without a "type" is treated as an ordinary reply, not as a problem document.
  if (problem.type.empty()) return std::nullopt;
  return problem;
}

std::optional<Directory> ParseDirectory(std::string_view body, std::string& error) {
  auto json = object(body, error);
  if (!json) return std::nullopt;
  Directory directory;
  if (!requireText(*json, "newNonce", directory.newNonce, error) ||
      !requireText(*json, "newAccount", directory.newAccount, error)) {
    return std::nullopt;
  }
  directory.newOrder = text(*json, "newOrder");
  if (auto meta = json->find("meta"); meta != json->end() && meta->is_object()) {
    directory.hasTermsOfService = !text(*meta, "termsOfService").empty();
  }
  return directory;
}

std::optional<Order> ParseOrder(std::string_view body, std::string& error) {
  auto json = object(body, error);
  if (!json) return std::nullopt;
  Order order;
  if (!requireText(*json, "status", order.status, error)) return std::nullopt;
  if (auto it = json->find("authorizations"); it != json->end() && it->is_array()) {
    for (const auto& url : *it) {
      // One entry that is not a string rejects the whole order, since skipping it would hide an
      // authorization from the caller.
      if (!url.is_string()) {
        error = "reply has an authorization that is no URL";
        return std::nullopt;
      }
      order.authorizations.push_back(url.get<std::string>());
    }
  }
  order.finalize = text(*json, "finalize");
  order.certificate = text(*json, "certificate");
  order.error = problemMember(*json);
  // In other states, such as "valid", both members may be missing and stay empty. An
  // "authorizations" that is not an array was passed over above, so here it is reported as
  // lacking.
  if (order.status == "pending" || order.status == "ready") {
    if (order.authorizations.empty()) {
      error = "reply lacks \"authorizations\"";
      return std::nullopt;
    }
    if (order.finalize.empty()) {
      error = "reply lacks \"finalize\"";
      return std::nullopt;
    }
  }
  return order;
}

std::optional<Authorization> ParseAuthorization(std::string_view body, std::string& error) {
  auto json = object(body, error);
  if (!json) return std::nullopt;
  Authorization authorization;
  if (!requireText(*json, "status", authorization.status, error)) return std::nullopt;
  if (auto it = json->find("identifier"); it != json->end() && it->is_object()) {
    authorization.identifier = text(*it, "value");
  }
  if (auto it = json->find("challenges"); it != json->end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      // Aggregate initialisation: the values must stay in the order in which Challenge declares
      // its fields.
      Challenge challenge{text(item, "type"), text(item, "url"), text(item, "status"),
                          text(item, "token"), problemMember(item)};
      if (challenge.type.empty() || challenge.url.empty()) continue;
      authorization.challenges.push_back(std::move(challenge));
    }
  }
  return authorization;
}

// Gives the first match. The pointer leads into `challenges`, so it is valid only while this
// Authorization lives and the vector is unchanged.
const Challenge* Authorization::Find(std::string_view type) const {
  for (const auto& challenge : challenges) {
    if (challenge.type == type) return &challenge;
  }
  return nullptr;
}

std::optional<std::string> ParseAccountStatus(std::string_view body, std::string& error) {
  auto json = object(body, error);
  if (!json) return std::nullopt;
  std::string status;
  if (!requireText(*json, "status", status, error)) return std::nullopt;
  return status;
}

}  // namespace vorn::acme
