// Reads arbitrary replies of an ACME authority with every document reader: directory, account,
// order, authorization (with its challenges) and problem. Checks that a reader fails exactly when
// it says why, accepts only one JSON object, and never hands back a document that lacks what the
// client goes on to use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "acme/Documents.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isObject(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  return !json.is_discarded() && json.is_object();
}

// A reader's outcome is a document or the reason there is none, never both.
template <typename Document>
void checkOutcome(const std::optional<Document>& document, const std::string& error, bool object) {
  check(document.has_value() == error.empty());
  if (document) check(object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::acme;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool object = isObject(body);

  std::string error;
  const auto directory = ParseDirectory(body, error);
  checkOutcome(directory, error, object);
  if (directory) check(!directory->newNonce.empty() && !directory->newAccount.empty());

  error.clear();
  const auto account = ParseAccountStatus(body, error);
  checkOutcome(account, error, object);
  if (account) check(!account->empty());

  error.clear();
  const auto order = ParseOrder(body, error);
  checkOutcome(order, error, object);
  if (order) {
    check(!order->status.empty());
    // The client walks the authorizations and finalizes with these two.
    if (order->status == "pending" || order->status == "ready") {
      check(!order->authorizations.empty() && !order->finalize.empty());
    }
  }

  error.clear();
  const auto authorization = ParseAuthorization(body, error);
  checkOutcome(authorization, error, object);
  if (authorization) {
    check(!authorization->status.empty());
    for (const Challenge& challenge : authorization->challenges) {
      check(!challenge.type.empty() && !challenge.url.empty());
      // Find gives the first challenge of a type.
      const Challenge* found = authorization->Find(challenge.type);
      check(found != nullptr && found->type == challenge.type);
      check(found <= &challenge);
    }
  }

  const auto problem = ParseProblem(body);
  if (problem) {
    check(object && !problem->type.empty());
    check(!problem->Describe().empty());
    const std::string_view prefix = "urn:ietf:params:acme:error:";
    if (problem->Is("badNonce")) check(problem->type == std::string(prefix) + "badNonce");
  }
  return 0;
}
