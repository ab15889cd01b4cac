#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "endpoint/ResultCapture.h"
#include "endpoint/Routes.h"
#include "support/TestSupport.h"

namespace vorn::endpoint {
namespace {

using namespace vorn::test;

constexpr std::size_t mebibyte = 1 << 20;

// The node's routes on an in-process server, on one loopback address.
class Node {
 public:
  // The routes are registered before the server starts. A refusal only records a failure here, so
  // the server is started either way.
  explicit Node(const std::string& host, http::ServerSettings settings = {}) : cache_(1000) {
    auto refusal = processEndpoints(router_, false, "https://127.0.0.1:1/v1/token", "", false,
                                    "/custom", "<html>custom</html>", cache_, client_);
    EXPECT_FALSE(refusal);
    server_ = std::make_unique<ServerFixture>(router_, settings, host);
  }
  cache::Cache& Cache() { return cache_; }
  unsigned short Port() const { return server_->Port(); }

 private:
  cache::Cache cache_;
  const httpclient::Client client_;
  http::Router router_;
  // Being declared last, it is destroyed first, while the router, client and cache behind the
  // routes still exist.
  std::unique_ptr<ServerFixture> server_;
};

// The extra headers must bring their own line ends, a CRLF after each field. Content-Length is
// added only for a non-empty body, so a request without one ends at the blank line.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "", std::string_view body = "") {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: node\r\n";
  text += extraHeaders;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// Repeated fields stay in the list, so two Cache-Control lines give two names.
std::vector<std::string> headerNames(const HttpResponse& response) {
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(name);
  return names;
}

class EndpointTest : public testing::TestWithParam<std::string> {
 protected:
  std::string Host() const { return GetParam(); }
};

TEST_P(EndpointTest, DownloadHeadersInOrderWithTwoCacheControlLines) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  client.Send(request("GET", "/download?cors&ckSize=1"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response && response->complete);
  EXPECT_EQ(response->status, 200);
  std::vector<std::string> expected = {"Access-Control-Allow-Origin",
                                       "Access-Control-Allow-Methods",
                                       "Content-Description",
                                       "Content-Type",
                                       "Content-Disposition",
                                       "Content-Transfer-Encoding",
                                       "Cache-Control",
                                       "Cache-Control",
                                       "Pragma"};
  auto names = headerNames(*response);
  // Stops the test before begin() + 9 could run past the end. Other fields may follow the nine, so
  // only the start of the list is compared.
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9), expected);
  EXPECT_EQ(response->Values("Cache-Control"),
            (std::vector<std::string>{"no-store, no-cache, must-revalidate, max-age=0, s-maxage=0",
                                      "post-check=0, pre-check=0"}));
  EXPECT_EQ(response->Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(response->Get("Content-Disposition"), "attachment; filename=random.dat");
  EXPECT_EQ(response->Get("Pragma"), "no-cache");
  EXPECT_FALSE(response->Has("Content-Length"));
  EXPECT_FALSE(response->Has("Content-Encoding"));
  // Chunk sizes are hexadecimal, and 100000 is 1,048,576. Finding it straight after the blank line
  // shows that the first chunk is a full one.
  EXPECT_TRUE(response->chunked);
  // Each chunk is one whole mebibyte.
  EXPECT_NE(response->raw.find("\r\n\r\n100000\r\n"), std::string::npos);
  EXPECT_EQ(response->body.size(), mebibyte);
  EXPECT_TRUE(
      std::all_of(response->body.begin(), response->body.end(), [](char c) { return c == '\0'; }));
}

struct DownloadCase {
  std::string method;
  std::string target;
  std::size_t chunks;
  bool cors;
};

TEST_P(EndpointTest, DownloadChunkCountAndCorsFromTheQuery) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  // Without ckSize the answer has 4 chunks, and of two values the first counts. In a query %2B is
  // a plus sign, so "+3" is read as 3, while a bare plus decodes to a space and the value falls
  // back to 4. The cors parameter counts by its presence, even when empty or "false", and its name
  // is case-sensitive.
  const std::vector<DownloadCase> cases = {
      {"GET", "/download", 4, false},
      {"GET", "/download?ckSize=2&ckSize=9", 2, false},
      {"GET", "/download?ckSize=%2B3", 3, false},
      {"GET", "/download?ckSize=+3", 4, false},
      {"GET", "/download?cors=false&ckSize=1", 1, true},
      {"GET", "/download?ckSize=1&cors=", 1, true},
      {"GET", "/download?CORS&ckSize=1", 1, false},
      {"POST", "/download?ckSize=1", 1, false},
      {"PUT", "/download?ckSize=1", 1, false},
  };
  // All on one kept-alive connection.
  for (const auto& c : cases) {
    // Names the request in any failure, since the cases share one test and one connection.
    SCOPED_TRACE(c.method + " " + c.target);
    client.Send(request(c.method, c.target));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response && response->complete);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), c.chunks * mebibyte);
    EXPECT_EQ(response->Has("Access-Control-Allow-Origin"), c.cors);
    EXPECT_EQ(response->Has("Access-Control-Allow-Methods"), c.cors);
  }
}

TEST_P(EndpointTest, DownloadOnHttp10IsDelimitedByClose) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  client.Send("GET /download?ckSize=2 HTTP/1.0\r\n\r\n");
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->version, "HTTP/1.0");
  // With neither chunks nor a length, only the close tells the client where the body ends, so the
  // body's size is what shows that all of it came.
  EXPECT_FALSE(response->chunked);
  EXPECT_FALSE(response->Has("Content-Length"));
  EXPECT_EQ(response->body.size(), 2 * mebibyte);
}

TEST_P(EndpointTest, DownloadClientLeavingEarlyCostsNothing) {
  Node node(Host());
  {
    RawClient client(Host(), node.Port());
    client.Send(request("GET", "/download?ckSize=1024"));
    // Waiting for 4096 bytes makes sure that the download is under way before the client goes.
    EXPECT_EQ(client.ReadBytes(4096).size(), 4096U);
  }  // Closed after the first bytes of a 1 GiB body.
  // A new connection gets a whole answer, so the broken-off download did not stop the server.
  RawClient next(Host(), node.Port());
  next.Send(request("GET", "/download?ckSize=1"));
  auto response = next.ReadResponse();
  ASSERT_TRUE(response && response->complete);
  EXPECT_EQ(response->body.size(), mebibyte);
}

// Reads a chunked download of mebibyte chunks of zeros off the connection a
// chunk at a time (a whole GiB never sits in memory), checking every byte of
// its framing; the number of chunks, or -1 at the first fault.
std::int64_t countZeroChunks(RawClient& client) {
  std::string head;
  // The head is read a byte at a time so that no byte of the body is taken with it. An empty read
  // means no more data came, and the 64 KiB limit ends the loop if the blank line is missing.
  while (!head.ends_with("\r\n\r\n")) {
    std::string byte = client.ReadBytes(1);
    if (byte.empty() || head.size() > 65536) return -1;
    head += byte;
  }
  if (!head.starts_with("HTTP/1.1 200 OK\r\n") ||
      head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    return -1;
  }
  const std::string zeros(mebibyte, '\0');
  for (std::int64_t chunks = 0;; ++chunks) {
    // The first byte tells the two cases apart: "0" starts the last chunk, whose remaining four
    // bytes are CRLF CRLF, and anything else must be the "1" of "100000" followed by seven more
    // bytes. The final read stops exactly at the end of the response, so the connection can be
    // used again.
    std::string line = client.ReadBytes(1);
    if (line == "0") return client.ReadBytes(4) == "\r\n\r\n" ? chunks : -1;
    if (line + client.ReadBytes(7) != "100000\r\n") return -1;
    if (client.ReadBytes(mebibyte) != zeros || client.ReadBytes(2) != "\r\n") return -1;
  }
}

TEST_P(EndpointTest, DownloadIsByteExact) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  for (std::int64_t chunks : {1, 2, 1024}) {
    SCOPED_TRACE(chunks);
    // One connection for all: each body must end exactly where its framing says.
    ASSERT_TRUE(client.Send(request("GET", "/download?ckSize=" + std::to_string(chunks))));
    EXPECT_EQ(countZeroChunks(client), chunks);
  }
  // A request sent right behind a download is answered after its body.
  ASSERT_TRUE(client.Send(request("GET", "/download?ckSize=2") + request("GET", "/nope")));
  EXPECT_EQ(countZeroChunks(client), 2);
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

TEST_P(EndpointTest, DownloadHeadHasNoBody) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  // The GET follows at once on the same connection. If the answer to HEAD carried any body, those
  // bytes would come before the next status line and countZeroChunks would return -1.
  ASSERT_TRUE(
      client.Send(request("HEAD", "/download?ckSize=3") + request("GET", "/download?ckSize=1")));
  // The argument tells the reader that no body follows, whatever the fields say.
  auto head = client.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(countZeroChunks(client), 1);
}

TEST_P(EndpointTest, LargeUploadsCaptureAndAnswer) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  std::string body(64 * mebibyte, 'z');
  // Overwrites eight of the z's, so the length stays 64 MiB and the marker starts at byte 100,
  // well inside the first 8192.
  body.replace(100, 8, "q1w2e3r4");
  ASSERT_TRUE(client.Send(request("POST", "/upload?r=q1w2e3r4", "", body)));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Get("Connection"), "keep-alive");
  // A request of a few bytes is read at once after a long body was dropped
  // in the kernel: the connection waits for a byte again, not for a piece.
  ASSERT_TRUE(client.Send(request("GET", "/nope")));
  // The short limit is the check: a server still waiting for a large piece of input would not
  // answer so small a request in time.
  response = client.ReadResponse(false, std::chrono::seconds(2));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  // The same body in chunks of 1 MiB, on the same connection.
  std::string chunked =
      "POST /upload?r=x9y8w7v6 HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A new marker gives a second key, so this upload adds an entry instead of replacing the first.
  body.replace(100, 8, "x9y8w7v6");
  // The body is an exact multiple of a mebibyte, so the fixed size line fits each of the 64
  // pieces.
  for (std::size_t at = 0; at < body.size(); at += mebibyte) {
    chunked += "100000\r\n" + body.substr(at, mebibyte) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(client.Send(chunked));
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto results = node.Cache().GetAll();
  ASSERT_EQ(results.size(), 2U);
  // One hundred bytes give 200 hex digits. The client's address follows the key and is not fixed
  // here, so only the start of each record is compared.
  const std::string prefix = HexOf(std::string(100, 'z'));
  // The head's bytes before the marker, then the key.
  EXPECT_TRUE(results["123"].starts_with(prefix + "123")) << results["123"].substr(0, 210);
  EXPECT_TRUE(results["987"].starts_with(prefix + "987")) << results["987"].substr(0, 210);
}

TEST_P(EndpointTest, UploadWorkedExample) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  client.Send(
      request("POST", "/upload?r=q1w2e3r4", "X-Real-Ip: 192.0.2.7\r\n", "res=42;q1w2e3r4;more"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response && response->complete);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Get("Connection"), "keep-alive");
  EXPECT_EQ(response->body, "");
  EXPECT_FALSE(response->Has("Content-Type"));
  EXPECT_EQ(response->Values("Cache-Control").size(), 2U);
  auto all = node.Cache().GetAll();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all["123"], "7265733d34323b1233139322e302e322e37");
}

TEST_P(EndpointTest, UploadCorsFieldsInOrder) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  // A browser's preflight reaches the same handler.
  client.Send(request("OPTIONS", "/upload?cors&r=x",
                      "Origin: http://127.0.0.1:1\r\nAccess-Control-Request-Method: POST\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto names = headerNames(*response);
  std::vector<std::string> expected = {"Access-Control-Allow-Origin",
                                       "Access-Control-Allow-Methods",
                                       "Access-Control-Allow-Headers",
                                       "Cache-Control",
                                       "Cache-Control",
                                       "Pragma"};
  // Guards the iterator range below, which takes the first six names.
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), expected);
  EXPECT_EQ(response->Get("Access-Control-Allow-Headers"), "Content-Encoding, Content-Type");
}

struct CaptureCase {
  std::string name;
  std::string target;
  std::string body;
  bool chunked;
  // The key and record expected in the cache, or no entry at all.
  std::optional<std::pair<std::string, std::string>> entry;
};

// Splits the body into chunks of at most piece bytes with their sizes in hex: 1000 bytes are
// announced as 3e8. The last chunk may be shorter, and an empty body gives only the closing chunk.
// The piece size must be above zero, or the loop would not advance.
std::string chunkedBody(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class UploadCaptureTest : public testing::TestWithParam<std::tuple<std::string, CaptureCase>> {};

TEST_P(UploadCaptureTest, CapturesFromTheFirst8192Bytes) {
  const auto& [host, c] = GetParam();
  Node node(host);
  RawClient client(host, node.Port());
  // The fixed X-Real-Ip makes the end of each record the same, whichever loopback address the
  // client uses.
  std::string text = "POST " + c.target + " HTTP/1.1\r\nHost: node\r\nX-Real-Ip: ip\r\n";
  if (c.chunked) {
    // Pieces of 1000 bytes are smaller than the 8192 searched, so the server has to join several
    // chunks before it can look for the marker.
    text += "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(c.body, 1000);
  } else {
    text += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
  }
  client.Send(text);
  auto response = client.ReadResponse();
  ASSERT_TRUE(response && response->complete);
  EXPECT_EQ(response->status, 200);
  auto all = node.Cache().GetAll();
  // An upload without a match is still answered 200; it just leaves nothing in the cache.
  if (!c.entry) {
    EXPECT_TRUE(all.empty());
    return;
  }
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all.begin()->first, c.entry->first);
  EXPECT_EQ(all.begin()->second, c.entry->second);
}

// The address sent by each capture case, in the form that ends its record.
const std::string ipHex = HexOf("ip");

std::vector<CaptureCase> captureCases() {
  // With 8190 bytes of filler a two-byte marker ends at byte 8192, the last one searched; one byte
  // more and its second half falls outside.
  std::string filler(8190, 'x');
  std::string fillerHex = HexOf(filler);
  // A missing or empty r matches at the very start, which leaves the key and the text before it
  // empty. The search runs over hex text, so a match may start in the middle of a byte: 0a bc
  // reads "0abc", and the marker ab is found after the single digit 0. The key is picked by
  // character and not by byte, and a byte of r that is not valid UTF-8 appears in it as the
  // replacement character, EF BF BD.
  return {
      {"EmptyBody", "/upload?r=abcdef", "", false, std::nullopt},
      {"NoR", "/upload", "data", false, std::pair{"", ipHex}},
      {"EmptyR", "/upload?r=", "data", false, std::pair{"", ipHex}},
      {"ShortR", "/upload?r=ab", "xxab", false, std::pair{"", HexOf("xx") + ipHex}},
      {"NoMatch", "/upload?r=zzzz", "data", false, std::nullopt},
      {"OddPosition", "/upload?r=%AB", std::string("\x0a\xbc", 2), false,
       std::pair{"", "0" + ipHex}},
      // The marker "yz" would start at byte 8190 and end inside the head...
      {"MarkerEndingAtTheHeadsEnd", "/upload?r=yz", filler + "yz" + "tail", false,
       std::pair{"", fillerHex + ipHex}},
      // ...but one byte later it straddles the 8192-byte boundary.
      {"MarkerStraddlingTheHead", "/upload?r=yz", filler + "-yz", false, std::nullopt},
      {"MarkerPastTheHead", "/upload?r=yz", std::string(9000, 'x') + "yz", false, std::nullopt},
      {"Exactly8192Bytes", "/upload?r=x1y2zz", std::string(8186, '-') + "x1y2zz", false,
       std::pair{"12", HexOf(std::string(8186, '-')) + "12" + ipHex}},
      {"NonAsciiR", "/upload?r=%C3%A9%C3%A0%C3%A8%C3%B9", "..\xc3\xa9\xc3\xa0\xc3\xa8\xc3\xb9",
       false, std::pair{"\xc3\xa0", HexOf("..") + "\xc3\xa0" + ipHex}},
      {"InvalidUtf8R", "/upload?r=a%FFbcde",
       "-a\xff"
       "bcde",
       false,
       std::pair{"\xef\xbf\xbd"
                 "c",
                 HexOf("-") +
                     "\xef\xbf\xbd"
                     "c" +
                     ipHex}},
      {"Chunked", "/upload?r=q1w2e3r4",
       std::string(5000, '.') + "q1w2e3r4" + std::string(20000, '.'), true,
       std::pair{"123", HexOf(std::string(5000, '.')) + "123" + ipHex}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadCaptureTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(captureCases())),
                         [](const auto& info) {
                           // Each case runs on both address families, so the suffix keeps the
                           // names apart; the address itself has colons, which a test name may not
                           // hold.
                           return std::get<1>(info.param).name +
                                  (std::get<0>(info.param) == "::1" ? "_v6" : "_v4");
                         });

TEST_P(EndpointTest, ClientAddressForTheRecord) {
  Node node(Host());
  struct AddressCase {
    std::string headers;
    std::string address;  // "" : the connection's remote address
  };
  // X-Real-Ip comes first, but an empty one is passed over. X-Forwarded-For is then taken whole,
  // commas included, and of two such lines the first counts, whatever the case of its name.
  const std::vector<AddressCase> cases = {
      {"X-Real-Ip: 203.0.113.9\r\nX-Forwarded-For: 198.51.100.1\r\n", "203.0.113.9"},
      {"X-Real-Ip: \r\nX-Forwarded-For: 203.0.113.5, 10.0.0.2\r\n", "203.0.113.5, 10.0.0.2"},
      {"x-forwarded-for: a\r\nX-Forwarded-For: b\r\n", "a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // The cases share the empty key, so clearing keeps a record from an earlier case from passing
    // for a new one.
    node.Cache().Clear();
    RawClient client(Host(), node.Port());
    client.Send(request("POST", "/upload", c.headers, "body"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    std::string address = c.address;
    if (address.empty()) {
      // The client's own local address is what the server sees as the remote one. sockaddr_storage
      // has room for either family, and ss_family tells which port field to read.
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      ::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
      unsigned short port = local.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      address = JoinHostPort(Host(), port);
    }
    // Without r the match is at the start of the body, so the record is nothing but the address in
    // hex.
    EXPECT_EQ(node.Cache().GetAll()[""], HexOf(address));
  }
}

TEST_P(EndpointTest, UploadAnswersExpectContinue) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  client.Send(
      "POST /upload?r=ab HTTP/1.1\r\nHost: n\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The body is held back until the interim answer arrives, so a server that waited for the body
  // first would run into the time limit.
  auto interim = client.ReadResponse(false, 5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("xxab");
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_P(EndpointTest, UploadOfManyMegabytesKeepsTheConnection) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  std::string body(16 * mebibyte, 'z');
  // The marker is put inside the searched part, and its four letters replace four others, so the
  // size stays the same.
  body.replace(100, 4, "MARK");
  for (int i = 0; i < 2; ++i) {
    client.Send(request("POST", "/upload?r=MARK", "", body));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Get("Connection"), "keep-alive");
  }
  // Both uploads use the same marker and so the same key: the second replaces the first record.
  EXPECT_EQ(node.Cache().Stats().size, 1);
}

// While much of an upload is still to come, the node is woken only once a
// large part of it has arrived. Its last bytes, sent after a pause, must
// still end it, and the connection must then serve the next request.
TEST_P(EndpointTest, UploadWhoseLastBytesComeLateIsAnswered) {
  struct Case {
    std::size_t size;
    std::size_t late;  // bytes sent after the pause
  };
  const Case cases[] = {{48 * mebibyte, 1},
                        {48 * mebibyte, 200 * 1024},
                        {8 * mebibyte, 300 * 1024},
                        {300 * 1024, 1000}};
  Node node(Host());
  RawClient client(Host(), node.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.late << " of them late");
    std::string body(c.size, 'u');
    ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(c.size) + "\r\n\r\n"));
    ASSERT_TRUE(client.Send(std::string_view(body).substr(0, c.size - c.late)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send(std::string_view(body).substr(c.size - c.late)));
    auto response = client.ReadResponse(false, 10s);
    ASSERT_TRUE(response) << "no answer once the whole body was sent";
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(client.Send(request("GET", "/download?ckSize=1")));
    auto next = client.ReadResponse(false, 10s);
    ASSERT_TRUE(next) << "no answer to the next request";
    EXPECT_EQ(next->body.size(), mebibyte);
  }
}

TEST_P(EndpointTest, UploadCutShortIsNotASuccess) {
  Node node(Host());
  {
    // The body ends (the client half-closes) before its declared length,
    // while the head is still being read: nothing is captured.
    RawClient client(Host(), node.Port());
    client.Send("POST /upload?r=ab HTTP/1.1\r\nHost: n\r\nContent-Length: 100\r\n\r\nxxab");
    // Closes only the sending side, so the server sees the end of the input while the client can
    // still read the answer.
    client.ShutdownWrite();
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->Values("Cache-Control").size(), 2U);
    EXPECT_TRUE(node.Cache().GetAll().empty());
  }
  {
    // Cut short during the drain: 400, and the result found in the head stays.
    RawClient client(Host(), node.Port());
    // Of the declared 100000 bytes 20004 arrive. That is more than the 8192 searched, so the
    // marker is found and stored before the input runs out.
    client.Send("POST /upload?r=ab HTTP/1.1\r\nHost: n\r\nContent-Length: 100000\r\n\r\nxxab" +
                std::string(20000, '.'));
    client.ShutdownWrite();
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(node.Cache().GetAll().size(), 1U);
  }
  // A client that vanishes in the middle of a large upload: the node serves on.
  {
    // Leaving this block closes the connection with about 1 MiB of the declared 100 MB sent.
    RawClient client(Host(), node.Port());
    client.Send("POST /upload HTTP/1.1\r\nHost: n\r\nContent-Length: 100000000\r\n\r\n" +
                std::string(mebibyte, '.'));
  }
  RawClient next(Host(), node.Port());
  next.Send(request("GET", "/download?ckSize=1"));
  auto response = next.ReadResponse();
  ASSERT_TRUE(response && response->complete);
  EXPECT_EQ(response->body.size(), mebibyte);
}

// The time-outs shortened: an upload still arriving when its read time is
// up is answered 400 (the write time is separate), and a download cut by the
// write time ends without its last chunk.
constexpr auto kShortTimeout = std::chrono::milliseconds(400);

// The three limits are equal, so a test must show by its own traffic which one ends the exchange.
// Other settings keep their defaults.
http::ServerSettings shortTimeouts() {
  http::ServerSettings settings;
  settings.readTimeout = kShortTimeout;
  settings.writeTimeout = kShortTimeout;
  settings.idleTimeout = kShortTimeout;
  return settings;
}

TEST_P(EndpointTest, UploadStillArrivingAtTheReadDeadlineGets400) {
  Node node(Host(), shortTimeouts());
  RawClient client(Host(), node.Port());
  // The head (with the marker) arrives at once, the rest a byte every 50 ms.
  ASSERT_TRUE(
      client.Send("POST /upload?r=ab HTTP/1.1\r\nHost: n\r\nContent-Length: 1000000\r\n\r\nxxab" +
                  std::string(9000, '.')));
  std::optional<HttpResponse> response;
  // The loop could send 100 bytes at most, far from the 1,000,000 declared, so the upload cannot
  // complete. It ends as soon as an answer is read or a send fails, since the server may close its
  // side first.
  for (int i = 0; i < 100 && !response; ++i) {
    if (!client.Send(".")) break;
    response = client.ReadResponse(false, std::chrono::milliseconds(50));
  }
  // An answer may already be waiting when a send fails, so it gets one last chance to be read.
  if (!response) response = client.ReadResponse(false, 3 * kShortTimeout);
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->Values("Cache-Control").size(), 2U);
  EXPECT_EQ(response->Get("Connection"), "close");
  EXPECT_TRUE(client.ClosedWithin(3 * kShortTimeout));
  // The result found in the head before the time ran out stays.
  EXPECT_EQ(node.Cache().GetAll().size(), 1U);
}

TEST_P(EndpointTest, DownloadCutByTheWriteDeadlineIsIncomplete) {
  Node node(Host(), shortTimeouts());
  RawClient client(Host(), node.Port());
  // 1 GiB, read only once the write time is over.
  ASSERT_TRUE(client.Send(request("GET", "/download?ckSize=1024")));
  // While nothing is read, the data fills the socket buffers and the server's writes stall.
  // Sleeping three times the write limit lets it pass in that state.
  std::this_thread::sleep_for(3 * kShortTimeout);
  std::string all = client.ReadUntilClose(10 * kShortTimeout);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all.substr(0, 100);
  // The size includes the head and the framing, so staying below 1 GiB shows that part of the body
  // is missing.
  EXPECT_LT(all.size(), 1024 * mebibyte);
  // The closing chunk would tell a client that the body was whole, so a cut one must end without
  // it.
  EXPECT_FALSE(all.ends_with("\r\n0\r\n\r\n")) << "the cut body ends like a whole one";
}

TEST_P(EndpointTest, UploadOverHttp10) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  client.Send("POST /upload?r=ab HTTP/1.0\r\nContent-Length: 4\r\n\r\nxxab");
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The client sends no address header, so only the number of entries is checked here.
  EXPECT_EQ(node.Cache().GetAll().size(), 1U);
}

TEST_P(EndpointTest, ConcurrentUploadsAllLand) {
  Node node(Host());
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run; the rest outlives them, as they are joined below.
    clients.emplace_back([&, t] {
      RawClient client(Host(), node.Port());
      for (int i = 0; i < 20; ++i) {
        // Every second character of r makes the key, so spread a unique key out.
        std::string r;
        // For t = 3 and i = 12 the text is "3_12", which makes r "-3-_-1-2zz" and the key 3_12.
        // The closing zz takes the last place, which is left out of the key; without it the final
        // digit would be lost and keys would collide.
        for (char ch : std::to_string(t) + "_" + std::to_string(i)) r += std::string("-") + ch;
        r += "zz";
        client.Send(request("POST", "/upload?r=" + r, "", "--" + r + std::string(3000, '.')));
        auto response = client.ReadResponse();
        // A failed ASSERT returns only from this lambda: the other clients go on, and the count at
        // the end falls short as well.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
      }
    });
  }
  // All uploads must be over before the cache is counted.
  for (auto& c : clients) c.join();
  // Eight clients with 20 keys each give 160, well below the capacity of 1000, so nothing is
  // evicted.
  EXPECT_EQ(node.Cache().Stats().size, 160);
}

TEST_P(EndpointTest, CustomEndpointIsSniffedAsHtml) {
  Node node(Host());
  RawClient client(Host(), node.Port());
  client.Send(request("GET", "/custom"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The route is set up with a path and a text but no content type, so the type has to come from
  // the text itself.
  EXPECT_EQ(response->Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response->body, "<html>custom</html>");
}

INSTANTIATE_TEST_SUITE_P(Loopback, EndpointTest, testing::ValuesIn(LoopbackHosts),
                         [](const auto& info) { return info.param == "::1" ? "v6" : "v4"; });

TEST(RoutesTest, RefusesACustomPathThatClashes) {
  const httpclient::Client client;
  // The first three are the node's own routes; the last lacks the leading slash.
  for (const std::string path : {"/state", "/download", "/upload", "nope"}) {
    cache::Cache cache(10);
    // Each path gets a new router, so a refusal cannot come from routes left by the round before.
    http::Router router;
    auto refusal = processEndpoints(router, false, "", "", false, path, "x", cache, client);
    EXPECT_TRUE(refusal) << path;
  }
}

}  // namespace
}  // namespace vorn::endpoint
