/*
 * Connects the endpoint handlers to their paths and shared objects. The state handler decides for
 * itself who is admitted and what to log, while the download and upload lambdas write their access
 * line before the endpoint runs.
 */
#include "endpoint/Routes.h"

#include "endpoint/ClientAddress.h"
#include "endpoint/Custom.h"
#include "endpoint/Download.h"
#include "endpoint/State.h"
#include "endpoint/Upload.h"

namespace vorn::endpoint {

std::optional<std::string> processEndpoints(http::Router& router, bool debug,
                                            const std::string& apiUrl, const std::string& token,
                                            bool insecureTls, const std::string& customPath,
                                            const std::string& customContent, cache::Cache& cache,
                                            const httpclient::Client& client) {
  // The braces fill StateSettings by position, so the order must follow its fields; swapping the
  // two strings would still compile. The cache and client are held by reference and must outlive
  // the handlers.
  router.Handle("/state", stateHandler({debug, apiUrl, token, insecureTls}, cache, client));
  router.Handle("/download",
                [debug](http::Request& request, http::Response& response) -> http::Task<void> {
                  if (debug) WriteAccessLine(ReadUserIP(request), request);
                  co_await downloadEndpoint(request, response);
                });
  router.Handle(
      "/upload",
      [debug, &cache](http::Request& request, http::Response& response) -> http::Task<void> {
        // Kept in this coroutine's frame because uploadEndpoint takes it by reference across
        // suspensions.
        std::string clientAddress = ReadUserIP(request);
        if (debug) WriteAccessLine(clientAddress, request);
        co_await uploadEndpoint(request, response, cache, clientAddress);
      });
  if (customPath.empty()) return std::nullopt;
  return router.Handle(customPath, customEndpoint(debug, customContent));
}

}  // namespace vorn::endpoint
