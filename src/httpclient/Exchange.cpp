#include "httpclient/Exchange.h"

#include <algorithm>
#include <string_view>

namespace vorn::httpclient::detail {
namespace {

// The header block of one reply may be this long; curl's own limit is per line.
constexpr std::size_t headerLimit = std::size_t{1} << 20;

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A header field that libcurl could send as given: a name of visible
// characters without a colon, and neither name nor value holding a line break
// or a NUL (libcurl takes each field as a C string, so a NUL would cut it).
bool sendable(const std::pair<std::string, std::string>& field) {
  const auto& [name, value] = field;
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

Exchange::Exchange(Request request, std::shared_ptr<const ClientSettings> settings, Handler handler)
    : request_(std::move(request)), settings_(std::move(settings)), handler_(std::move(handler)) {}

Exchange::~Exchange() = default;

Exchange* Exchange::Of(CURL* easy) {
  char* self = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
  return reinterpret_cast<Exchange*>(self);
}

std::string Exchange::Prepare() {
  const std::string& method = request_.method;
  if (method != "GET" && method != "HEAD" && method != "POST") {
    return "unsupported request method \"" + method + "\"";
  }
  const std::string& url = request_.url;
  if (url.empty() || url.find('\0') != std::string::npos) {
    return curl_easy_strerror(CURLE_URL_MALFORMAT);
  }
  // libcurl would take a URL without a scheme for http; a token service URL
  // missing its scheme is a mistake to report, not to guess around.
  std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https") {
    return "Unsupported protocol: the URL does not begin with http:// or https://";
  }

  bool hasExpect = false;
  bool hasContentType = false;
  bool hasAccept = false;
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) return false;
    list = longer;
    return true;
  };
  for (const auto& field : request_.headers) {
    if (!sendable(field)) {
      curl_slist_free_all(list);
      return "invalid header field \"" + field.first + "\"";
    }
    hasExpect = hasExpect || equalNoCase(field.first, "Expect");
    hasContentType = hasContentType || equalNoCase(field.first, "Content-Type");
    hasAccept = hasAccept || equalNoCase(field.first, "Accept");
    // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
    std::string line = field.second.empty() ? field.first + ";" : field.first + ": " + field.second;
    if (!append(line)) {
      curl_slist_free_all(list);
      return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    }
  }
  // libcurl adds these on its own; an empty value takes them out, so the
  // request carries only the fields it was given (and Host, Content-Length).
  bool removed = (hasExpect || append("Expect:")) && (hasAccept || append("Accept:")) &&
                 (method != "POST" || hasContentType || append("Content-Type:"));
  headerList_.reset(list);
  if (!removed) return curl_easy_strerror(CURLE_OUT_OF_MEMORY);

  easy_.reset(curl_easy_init());
  if (!easy_) return curl_easy_strerror(CURLE_FAILED_INIT);
  CURL* easy = easy_.get();
  CURLcode code = CURLE_OK;
  auto set = [&code, easy](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };

  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, errorBuffer_.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, headerList_.get());
  set(CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Zero would mean no limit at all; the shortest limit is a millisecond.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request_.timeout.count())));
  if (request_.maxRedirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(request_.maxRedirects));
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  const ClientOptions& options = settings_->options;
  if (!options.userAgent.empty()) set(CURLOPT_USERAGENT, options.userAgent.c_str());

  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  if (request_.insecure) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_PROXY, "");
    // A connection that skipped verification is never pooled, so no verified
    // exchange can pick it up, and no session of it is kept for resumption.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  } else {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) {
      set(CURLOPT_CAINFO, options.caFile.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // Setting the proxy (even to "") keeps libcurl from reading the
    // environment itself, which it does only in part.
    set(CURLOPT_PROXY, settings_->proxy.For(url).c_str());
    set(CURLOPT_NOPROXY, settings_->proxy.noProxy.c_str());
  }
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return "";
}

Result Exchange::Finish(CURLcode code) const {
  Result result;
  if (code == CURLE_OK) {
    result.reply = reply_;
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    result.reply->status = status;
  } else if (bodyTooLarge_) {
    result.error = "reply body larger than " + std::to_string(request_.maxBodySize) + " bytes";
  } else if (headersTooLarge_) {
    result.error = "reply header block larger than " + std::to_string(headerLimit) + " bytes";
  } else if (errorBuffer_[0] != '\0') {
    result.error = errorBuffer_.data();
  } else {
    result.error = curl_easy_strerror(code);
  }
  return result;
}

std::size_t Exchange::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  std::size_t length = size * count;
  std::string& body = exchange.reply_.body;
  if (length > exchange.request_.maxBodySize - body.size()) {
    // Any count other than the one given aborts the transfer.
    exchange.bodyTooLarge_ = true;
    return 0;
  }
  body.append(data, length);
  return length;
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  std::size_t length = size * count;
  exchange.headerLine(std::string_view(data, length));
  return exchange.headersTooLarge_ ? 0 : length;
}

void Exchange::headerLine(std::string_view line) {
  // Every reply of the exchange passes here (redirects, interim 1xx replies),
  // each starting with its status line: only the last one's fields are kept.
  if (line.starts_with("HTTP/")) {
    reply_.headers.clear();
    headerBytes_ = 0;
    return;
  }
  headerBytes_ += line.size();
  if (headerBytes_ > headerLimit) {
    headersTooLarge_ = true;
    return;
  }
  auto& headers = reply_.headers;
  if ((line.starts_with(' ') || line.starts_with('\t')) && !headers.empty()) {
    // A folded line continues the previous field's value.
    std::string_view more = trim(line);
    if (!more.empty()) headers.back().second.append(" ").append(more);
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(trim(line.substr(colon + 1))));
}

}  // namespace vorn::httpclient::detail
