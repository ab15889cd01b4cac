#pragma once

#include <string_view>

#include "state/Figures.h"

// The token service's reply: whether it vouches for the request and, inside
// "data", whether the token is valid, whether the document carries the results
// ("full") and whether the cache is emptied once they are copied ("clear").
namespace vorn::state {

struct TokenStatusData {
  bool Valid = false;
  bool Full = false;
  bool Clear = false;
};

struct TokenStatus {
  bool Success = false;
  TokenStatusData Data;
};

// Reads a reply body. The body must be exactly one JSON value, white space
// around it allowed. A missing or null member reads as false, a null body and
// a missing or null "data" as all false. Member names match exactly or else
// under Unicode simple case folding ("SUCCESS", "ſuccess"); underscores and
// hyphens are never ignored. Unknown members are skipped at any depth. A
// member that occurs twice is merged: the later occurrence decides for each
// member it carries, so {"data":{"valid":true},"data":{"full":true}} grants
// both. A value of the wrong kind ("true" in quotation marks, an array for
// "data") makes the reply unreadable. The error text never quotes the body.
Reading<TokenStatus> ReadTokenStatus(std::string_view body);

}  // namespace vorn::state
