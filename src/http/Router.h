#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/Asio.h"
#include "http/Request.h"
#include "http/Response.h"

namespace vorn::http {

using Handler = std::function<Task<void>(Request&, Response&)>;

// Routes requests by path alone, for every method and host name. A pattern
// without a trailing "/" matches exactly that path; a pattern ending in "/"
// matches that path and every path below it. Where several routes match, the
// most specific (longest) one wins.
//
// The router also keeps paths canonical: a request for a path with repeated
// "/" or "." or ".." segments is redirected (307) to its clean form, and a
// request for a subtree's root without the trailing "/" is redirected to it.
// Paths that no route matches get "404 page not found".
class Router {
 public:
  // Registers a route. Returns why the pattern is refused, or nothing.
  std::optional<std::string> Handle(std::string_view pattern, Handler handler);

  Task<void> Serve(Request& request, Response& response) const;

 private:
  // The most specific subtree route that holds `path`, or none.
  const Handler* matchSubtree(std::string_view path) const;
  bool hasSubtree(std::string_view root) const;

  // Transparent hashing, so a lookup by string_view allocates nothing.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  std::unordered_map<std::string, Handler, PathHash, std::equal_to<>> exact_;
  // Subtree patterns, longest first, so the first match is the most specific.
  std::vector<std::pair<std::string, Handler>> subtrees_;
};

// Answers with 404, "text/plain; charset=utf-8" and "404 page not found".
Task<void> NotFound(Response& response);

}  // namespace vorn::http
