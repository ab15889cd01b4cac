#pragma once

// Helpers for tests that talk to a real server over loopback sockets: a raw
// HTTP/1.1 client, an in-process server on its own thread, and the node binary
// run as a child process with a controlled environment.

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/Router.h"
#include "http/Server.h"
#include "http/Settings.h"
#include "http/Tls.h"

namespace vorn::test {

using namespace std::chrono_literals;

// The loopback addresses every network test runs on.
inline const std::vector<std::string> LoopbackHosts = {"127.0.0.1", "::1"};

// "IPv4" or "IPv6": a loopback host as a part of a parameterised test's name.
std::string LoopbackName(const std::string& host);

// A port that was free a moment ago on the given loopback host.
unsigned short FreePort(const std::string& host = "127.0.0.1");

// "127.0.0.1:8080" or "[::1]:8080".
std::string JoinHostPort(const std::string& host, unsigned short port);

// The inodes of the sockets that listen on `port`, IPv4 and IPv6, as the
// kernel lists them (/proc/net/tcp and tcp6): one for each listening socket,
// however many descriptors share it.
std::vector<std::string> ListeningSocketInodes(unsigned short port);

// Has the kernel hold back every new connection to this process's sockets
// listening on `port` until the client's first bytes have arrived
// (TCP_DEFER_ACCEPT): the server then finds them there as it accepts. True
// when at least one socket was found.
bool DeferAccepts(unsigned short port);

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;                                          // chunked framing removed
  std::string raw;                                           // every byte of the response
  bool chunked = false;
  bool complete = false;  // the body arrived whole by valid framing

  // The values of a header field (name compared without case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return !Values(name).empty(); }
};

// What a TLS client offers in its handshake.
struct TlsClientOptions {
  // Lowest and highest protocol version (TLS1_VERSION ... TLS1_3_VERSION); 0:
  // the library's default.
  int minVersion = 0;
  int maxVersion = 0;
  // Application protocols (ALPN) in the client's order; empty: no ALPN extension.
  std::vector<std::string> protocols;
  // Lets the client offer versions below TLS 1.2, which the library's default
  // security level refuses before anything is sent.
  bool allowLegacyVersions = false;
};

// How a TLS handshake went.
struct TlsHandshake {
  bool ok = false;
  std::string version;     // "TLSv1.3"
  std::string protocol;    // the negotiated ALPN protocol, "" when none
  int alertReceived = -1;  // the description of a fatal alert from the server, -1: none
  std::string error;       // OpenSSL's reason, when it failed
};

// A blocking TCP client. Every read waits at most the time given; a send that
// makes no progress for 10 s fails, so a peer that stops reading cannot hang a test.
class RawClient {
 public:
  RawClient(const std::string& host, unsigned short port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Runs a TLS handshake on the connection without verifying the server's
  // certificate. When it succeeds, every later read and write goes through TLS.
  TlsHandshake StartTls(const TlsClientOptions& options, std::chrono::milliseconds limit = 10s);
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  void Close();
  // Closes with a reset (a zero linger time) instead of an end of stream.
  void Reset();

  // Reads one response; a response to HEAD has no body. Nothing when the
  // connection closed or the time ran out before a whole header arrived.
  std::optional<HttpResponse> ReadResponse(bool head = false,
                                           std::chrono::milliseconds limit = 10s);
  // Reads until the peer closes the connection or the time runs out.
  std::string ReadUntilClose(std::chrono::milliseconds limit = 10s);
  // Whether the peer closes the connection (read returns end of file or a
  // reset) within the time given.
  bool ClosedWithin(std::chrono::milliseconds limit);
  // Reads up to n bytes (fewer when the peer closes or time runs out).
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds limit = 10s);
  int Fd() const { return fd_; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  enum class Received { Data, Closed, TimedOut };

  // Fills pending_ with at least one more byte; false at end of file, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // Appends what arrives next (through TLS once started) to pending_.
  Received receive(std::chrono::steady_clock::time_point deadline);
  // Waits until the socket is readable (or writable); false on time-out.
  bool await(short events, std::chrono::steady_clock::time_point deadline) const;

  int fd_ = -1;
  std::string pending_;
  std::unique_ptr<SSL_CTX, SslFree> sslContext_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// An in-process HTTP server on a loopback address, served by its own thread.
class ServerFixture {
 public:
  ServerFixture(const http::Router& router, http::ServerSettings settings,
                const std::string& host = "127.0.0.1",
                std::unique_ptr<http::TlsContext> tls = nullptr);
  ~ServerFixture();
  unsigned short Port() const { return port_; }
  const std::string& Host() const { return host_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string host_;
  unsigned short port_ = 0;
};

// Resource limits the node starts under.
struct NodeLimits {
  // The soft and the hard limit of open descriptors; nothing: inherited.
  std::optional<rlim_t> openFiles;
  // Directories (relative to the working directory) that the node sees read-only,
  // through a bind mount in a mount namespace of its own. Needs the right to make
  // one: without it the node ends at once with exit status 126.
  std::vector<std::string> readOnlyDirs;
  // The cores the node may run on: the first ones of the test's own CPU
  // affinity mask; nothing: the whole mask. The node starts an event loop
  // for each, so a test sees the same node on every machine.
  std::optional<unsigned> cores;
};

// The node binary run as a child process, with exactly the given environment
// (nothing inherited), in a working directory of its own, its standard error
// captured. The process is ended by PID when the object goes, and a working
// directory that it made itself is removed.
class NodeProcess {
 public:
  explicit NodeProcess(const std::map<std::string, std::string>& environment,
                       const std::string& workDir = "", const NodeLimits& limits = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Waits until the log holds the text; false when the time runs out or the
  // process ended first.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit = 20s);
  // Waits for the process to end; its exit status, or nothing on time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = 20s);
  // The captured log so far.
  std::string Log() const;
  // The log lines without their date and time prefix.
  std::vector<std::string> LogTexts() const;
  int Pid() const { return pid_; }
  const std::string& WorkDir() const { return workDir_; }
  // Sends SIGKILL and reaps the process.
  void Kill();

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string workDir_;
  bool ownsWorkDir_;
  std::string logPath_;
};

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir();

// The first flight of a real TLS client (OpenSSL's defaults) asking for
// `serverName`: its client hello, in one or more records.
std::string ClientHelloBytes(const std::string& serverName);

// The path of the node binary under test (from VORN_NODE_BINARY).
std::string NodeBinary();

// Runs a shell command and returns what it wrote on standard output.
std::string RunCommand(const std::string& command);

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// How many times `part` occurs in `text`.
std::size_t CountOf(std::string_view text, std::string_view part);

// The byte at offset i of a test body: no period that a record or a buffer
// size could hide a misplaced piece in.
char PatternByte(std::uint64_t i);
// `size` bytes of that pattern from offset `from`.
std::string Pattern(std::uint64_t from, std::size_t size);

// Runs the loop on the calling thread in short slices until `done` is set,
// for at most `limit`: the test acts on the loop's sockets in between.
void RunUntil(boost::asio::io_context& loop, const bool& done,
              std::chrono::milliseconds limit = 5s);

}  // namespace vorn::test
