#pragma once

// Pebble, a small ACME test certificate authority, run by a test on loopback
// together with pebble-challtestsrv as the DNS server that resolves every name
// to 127.0.0.1. Both are child processes, ended by PID when the object goes.

#include <chrono>
#include <string>
#include <vector>

namespace vorn::test {

struct PebbleOptions {
  // The port of Pebble's ACME interface on 127.0.0.1; 0: a free one. A node built
  // with a fixed directory URL needs Pebble on that URL's port.
  unsigned short port = 0;
  // Where the certificate of Pebble's HTTPS listeners (the clients' trust anchor)
  // is written; "": in Pebble's own temporary directory.
  std::string caFile;
  // The port Pebble connects to on 127.0.0.1 to validate TLS-ALPN-01 challenges
  // (three concurrent handshakes for the host name, all of which must succeed).
  unsigned short tlsPort = 0;
  // Percentage of valid nonces Pebble rejects with badNonce; -1: Pebble's own
  // default (5).
  int nonceReject = 0;
  // Percentage of new orders that reuse a valid authorization of the same
  // account for the identifier; -1: Pebble's own default (50).
  int authzReuse = 0;
  // Intermediates between the leaf and the root in what Pebble issues (the chain
  // it hands out is the leaf and these); 0: Pebble's default (1).
  int chainLength = 0;
  // Lifetime of the certificates Pebble issues, in seconds; 0: Pebble's default
  // (about five years).
  long validitySeconds = 0;
  // Pebble's random wait of up to a few seconds before each validation; off
  // unless asked for.
  bool validationSleep = false;
};

class Pebble {
 public:
  // Starts both processes on free loopback ports and waits (at most 30 s) until
  // both listen. Throws std::runtime_error, with Pebble's log, when they do not.
  explicit Pebble(const PebbleOptions& options);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // "https://127.0.0.1:PORT/dir".
  std::string DirectoryUrl() const;
  // The management interface ("https://127.0.0.1:PORT"): "/roots/0" is the root
  // that signed the intermediates of what Pebble issues.
  std::string ManagementUrl() const;
  // PEM file holding the certificate of Pebble's own HTTPS listeners: the one
  // trust anchor a client needs to talk to it (its CA file).
  const std::string& CaFile() const { return caFile_; }
  unsigned short Port() const { return port_; }
  // Pebble's log so far (one line per request it handled, validations included).
  std::string Log() const;

  // Ends Pebble (not the DNS server) by PID, waiting for it to go. Further
  // requests to it fail to connect. Called by the destructor too.
  void Stop();
  // Starts Pebble again after Stop, on the same ports and with the same listener certificate
  // and settings, but knowing none of its former accounts, orders or authorizations. Waits at
  // most 30 s; false when it does not listen by then.
  bool Restart();

 private:
  std::string dir_;
  std::string caFile_;
  std::string logPath_;
  unsigned short port_ = 0;
  unsigned short managementPort_ = 0;
  unsigned short dnsManagementPort_ = 0;
  std::vector<std::string> pebbleArguments_;
  std::vector<std::string> pebbleEnvironment_;
  int pebblePid_ = -1;
  int dnsPid_ = -1;
};

}  // namespace vorn::test
