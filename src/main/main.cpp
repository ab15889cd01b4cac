// The node's entry point: configuration from the environment (preloaded from
// ".env"), the routes, and the HTTP server in plain or TLS mode. The process
// runs until serving fails; every way out is a fatal log line and exit status 1.

#include <csignal>
#include <exception>

#include "cache/Cache.h"
#include "endpoint/Routes.h"
#include "envfile/EnvFile.h"
#include "http/Router.h"
#include "http/Server.h"
#include "http/Tls.h"
#include "httpclient/Client.h"
#include "log/Log.h"
#include "main/Config.h"

namespace {

constexpr std::int64_t cacheCapacity = 1000;

}  // namespace

int main() {
  using namespace vorn;
  log::Write("Loading environment");
  if (!envfile::LoadEnvFile(".env").ok) log::Write("No .env file found");

  startup::Config config;
  if (auto fatal = startup::ReadConfig(config)) log::Fatal(*fatal);
  log::Write(startup::StartupLine(config));

  cache::Cache cache(cacheCapacity);
  // The one client of the process: it reads the proxy settings now.
  const httpclient::Client client;
  http::Router router;
  if (auto refusal = endpoint::processEndpoints(router, config.debug, config.apiUrl, config.token,
                                                config.insecureTls, config.customEndpoint,
                                                config.customContent, cache, client)) {
    log::Fatal("Error: custom endpoint " + config.customEndpoint + " refused: " + *refusal);
  }

  // A write to a connection the peer has closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  http::RaiseOpenFileLimit();
  http::Server server(router, http::ServerSettings{});
  if (auto error = server.Listen(config.interface + ":" + config.port); !error.empty()) {
    log::Fatal(error);
  }
  if (config.ssl) {
    if (config.tlsCertFile.empty() || config.tlsKeyFile.empty()) {
      log::Fatal(
          "Error: automatic certificates (SSL on without TLS_CERT_FILE and TLS_KEY_FILE) are not "
          "available in this build.");
    }
    try {
      server.UseTls(
          http::TlsContext::FromFiles(config.tlsCertFile, config.tlsKeyFile, {"http/1.1"}));
    } catch (const std::exception& e) {
      log::Fatal(e.what());
    }
  }
  log::Fatal(server.Serve());
}
