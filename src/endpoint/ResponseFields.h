#pragma once

#include "http/Asio.h"

namespace vorn::endpoint {

// The cache fields of the test responses: the two "Cache-Control" values as
// two field lines, in this order, then "Pragma".
inline void SetNoCacheFields(http::Fields& fields) {
  fields.set(http::bhttp::field::cache_control,
             "no-store, no-cache, must-revalidate, max-age=0, s-maxage=0");
  fields.insert(http::bhttp::field::cache_control, "post-check=0, pre-check=0");
  fields.set(http::bhttp::field::pragma, "no-cache");
}

}  // namespace vorn::endpoint
