#pragma once

// The JSON documents an ACME server sends (RFC 8555 section 7.1), read into
// plain structures. Members a document must have are checked; unknown members
// are ignored. Each reader returns nothing, with the reason in `error`, when
// the body is no JSON object or lacks a required member.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::acme {

// An error document (RFC 7807, "application/problem+json").
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:badNonce"
  std::string detail;
  // "type: detail", or the HTTP status alone when the body is no problem document.
  std::string Describe() const;
  bool Is(std::string_view shortType) const;  // Is("badNonce")
};

struct Directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;  // empty: the server does not speak RFC 8555
  bool hasTermsOfService = false;
};

struct Order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once "valid"
  std::optional<Problem> error;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::string token;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  std::string identifier;  // the "value" of the identifier
  std::vector<Challenge> challenges;
  // The challenge of the given type, or nothing.
  const Challenge* Find(std::string_view type) const;
};

// The problem document in a reply body; nothing when the body is none.
std::optional<Problem> ParseProblem(std::string_view body);
// newNonce and newAccount are required; newOrder may be absent (checked by the caller).
std::optional<Directory> ParseDirectory(std::string_view body, std::string& error);
// "status" is required; "authorizations" and "finalize" too while the order is
// "pending" or "ready".
std::optional<Order> ParseOrder(std::string_view body, std::string& error);
// "status" is required; challenges without "type" or "url" are skipped.
std::optional<Authorization> ParseAuthorization(std::string_view body, std::string& error);
// "status" is required.
std::optional<std::string> ParseAccountStatus(std::string_view body, std::string& error);

}  // namespace vorn::acme
