// The node's entry point: configuration from the environment (preloaded from
// ".env"), the routes, and the HTTP server in plain or TLS mode. The process
// runs until serving fails; every way out is a fatal log line and exit status 1.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>

#include "acme/AcmeClient.h"
#include "autocert/Manager.h"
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

// The automatic certificate mode's cache directory, relative to the working directory.
constexpr const char* certificateCache = "certs";
// How long a handshake may wait for its certificate, an issuance included.
constexpr auto certificateLimit = std::chrono::minutes(5);

// The protocols the automatic mode is configured with. HTTP/2 is off, so "h2" is
// taken out of what the handshake offers.
std::vector<std::string> offeredProtocols() {
  std::vector<std::string> protocols = {"h2", "http/1.1", "acme-tls/1"};
  std::erase(protocols, "h2");
  return protocols;
}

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
  http::ServerSettings settings;
  // A TLS connection starts with a handshake, hundreds of microseconds of
  // work: a free loop should take it rather than the one the kernel names.
  // Groups of four keep the wake-ups each connection causes few.
  if (config.ssl) settings.loopsPerListener = 4;
  http::Server server(router, settings);
  if (auto error = server.Listen(config.interface + ":" + config.port); !error.empty()) {
    log::Fatal(error);
  }
  // The automatic mode's parts live as long as the process: the server never returns
  // but with a fatal line.
  std::unique_ptr<httpclient::Client> acmeHttp;
  std::unique_ptr<acme::AcmeClient> acmeClient;
  std::unique_ptr<autocert::Manager> certificates;
  if (config.ssl && (config.tlsCertFile.empty() || config.tlsKeyFile.empty())) {
    std::string userAgent = std::string("VORN-Node/") + startup::NodeVersion;
    acmeHttp = std::make_unique<httpclient::Client>(
        httpclient::ClientOptions{VORN_ACME_CA_FILE, userAgent});
    acmeClient = std::make_unique<acme::AcmeClient>(*acmeHttp, VORN_ACME_DIRECTORY_URL, userAgent);
    certificates = std::make_unique<autocert::Manager>(*acmeClient, certificateCache, config.host);
    auto tls = std::make_unique<http::TlsContext>(offeredProtocols());
    tls->SetCertificateSelector(certificates->Selector(), certificateLimit);
    server.UseTls(std::move(tls));
  } else if (config.ssl) {
    try {
      server.UseTls(
          http::TlsContext::FromFiles(config.tlsCertFile, config.tlsKeyFile, {"http/1.1"}));
    } catch (const std::exception& e) {
      log::Fatal(e.what());
    }
  }
  log::Fatal(server.Serve());
}
