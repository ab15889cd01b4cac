/*
 * Picks the handler for a request path from two stores: a hash map of exact patterns and a list of
 * subtree patterns. Handle checks a pattern and adds it to one of them. Serve redirects unclean
 * paths first, then tries the exact map, the redirect to a subtree's root and the subtree
 * prefixes, and ends with a 404. Nothing here locks, so register every route before requests are
 * served.
 */
#include "http/Router.h"

#include <algorithm>

#include "http/UrlPath.h"

namespace vorn::http {
namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Takes the path by value: Serve returns this task without awaiting it, so a reference to its
// local string would dangle.
Task<void> redirect(Request& request, Response& response, std::string path) {
  std::string location = EscapePath(path);
  if (!request.RawQuery().empty()) {
    location.append("?").append(request.RawQuery());
  }
  response.Header().set(bhttp::field::location, location);
  response.SetStatus(Status::temporary_redirect);
  // Like most servers, a short hypertext note for clients that show the body.
  if (request.Verb() == bhttp::verb::get || request.Verb() == bhttp::verb::head) {
    response.Header().set(bhttp::field::content_type, "text/html; charset=utf-8");
    // The raw query can hold markup characters: "?a=1&b=2" stays as it is in the Location field
    // but reads "?a=1&amp;b=2" in the link.
    co_await response.Write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n");
  }
}

}  // namespace

Task<void> NotFound(Response& response) {
  response.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.Header().set("X-Content-Type-Options", "nosniff");
  response.SetStatus(Status::not_found);
  co_await response.Write(std::string_view("404 page not found\n"));
}

std::optional<std::string> Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return "pattern \"" + std::string(pattern) + "\" must begin with \"/\"";
  }
  // Serve redirects unclean paths before any lookup, so such a pattern could never match.
  if (CleanPath(pattern) != pattern) {
    return "pattern \"" + std::string(pattern) +
           "\" is not a clean path (repeated \"/\", \".\" or \"..\" segments)";
  }
  // Only the same kind of route conflicts: "/docs" and "/docs/" can both be registered, and
  // "/docs" is then answered by its exact route, not redirected.
  bool taken = pattern.back() == '/' ? hasSubtree(pattern) : exact_.contains(pattern);
  if (taken) {
    return "pattern \"" + std::string(pattern) + "\" conflicts with a route already registered";
  }
  if (pattern.back() == '/') {
    subtrees_.emplace_back(pattern, std::move(handler));
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_.emplace(pattern, std::move(handler));
  }
  return std::nullopt;
}

bool Router::hasSubtree(std::string_view root) const {
  return std::any_of(subtrees_.begin(), subtrees_.end(),
                     [root](const auto& route) { return route.first == root; });
}

const Handler* Router::matchSubtree(std::string_view path) const {
  for (const auto& [prefix, handler] : subtrees_) {
    // Each prefix ends in "/", so "/img/" holds "/img/a" but not "/imgs".
    if (path.starts_with(prefix)) return &handler;
  }
  return nullptr;
}

// Not a coroutine itself: it hands back the task of whatever answers, so
// that serving a request costs no frame for the choice.
Task<void> Router::Serve(Request& request, Response& response) const {
  std::string_view path = request.Path();
  if (!IsCleanPath(path)) return redirect(request, response, CleanPath(path));
  // An exact route wins over every subtree: looked up once, first.
  if (auto it = exact_.find(path); it != exact_.end()) return it->second(request, response);
  // Must come before the prefix search: with "/" and "/docs/" registered, "/docs" would otherwise
  // be answered by "/".
  if (path.back() != '/') {
    std::string root = std::string(path) + "/";
    if (hasSubtree(root)) return redirect(request, response, std::move(root));
  }
  if (const Handler* handler = matchSubtree(path)) return (*handler)(request, response);
  return NotFound(response);
}

}  // namespace vorn::http
