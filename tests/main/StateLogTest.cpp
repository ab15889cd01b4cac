// The "/state" lines of the node binary's log with DEBUG on: exactly one per
// request, the access line on admission and the refusal line (with the
// exchange's error text when it failed) otherwise; never the token.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "support/TokenService.h"

namespace vorn::test {
namespace {

const std::string localToken = "Local-Secret-7f3a";
const std::string remoteToken = "Remote-Secret-91bc";

unsigned short localPortOf(const RawClient& client) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Sends one request on a connection of its own, trying again while the node
// is not yet listening. The response, and the local port the request came from.
std::pair<std::optional<HttpResponse>, unsigned short> send(unsigned short port,
                                                            const std::string& request) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    RawClient client("127.0.0.1", port);
    if (!client.Connected()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    client.Send(request);
    return {client.ReadResponse(false, 20s), localPortOf(client)};
  }
  return {std::nullopt, 0};
}

struct Poll {
  std::string headers;
  std::string target;
  TokenReply reply;
  int status;
  std::string line;  // "@" stands for the client address, "" for no line
};

// Runs the node against the token service at apiUrl, sends each poll on a
// connection of its own and checks the status and the one line it logs.
void runPolls(const std::string& apiUrl, TokenService* service, const std::vector<Poll>& polls) {
  const unsigned short port = FreePort();
  NodeProcess node({{"PORT", std::to_string(port)},
                    {"INTERFACE", "127.0.0.1"},
                    {"DEBUG", "true"},
                    {"TOKEN", localToken},
                    {"API_URL", apiUrl}});
  ASSERT_TRUE(node.WaitForLog("VORN Node v0.12 started")) << node.Log();
  std::vector<std::string> expected;
  for (const Poll& poll : polls) {
    SCOPED_TRACE(poll.target);
    if (service) service->SetReply(poll.reply);
    auto [response, from] =
        send(port, "GET " + poll.target + " HTTP/1.1\r\nHost: node\r\n" + poll.headers + "\r\n");
    std::string line = poll.line;
    if (auto at = line.find('@'); at != std::string::npos) {
      line.replace(at, 1, "127.0.0.1:" + std::to_string(from));
    }
    if (!line.empty()) {
      expected.push_back(line);
      EXPECT_TRUE(node.WaitForLog(line, 5s)) << node.Log();
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, poll.status);
  }
  // Lines reach the log through a queue; give a stray line time to arrive.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> texts = node.LogTexts();
  ASSERT_GE(texts.size(), 3u) << node.Log();
  // After "Loading environment", "No .env file found" and the start-up line.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end()), expected);
  EXPECT_EQ(node.Log().find(localToken), std::string::npos) << node.Log();
  EXPECT_EQ(node.Log().find(remoteToken), std::string::npos) << node.Log();
}

TEST(StateLog, OneLinePerRequestAndNeverTheToken) {
  TokenService service;
  const TokenReply grant{200, R"({"success":true,"data":{"valid":true}})"};
  const TokenReply denial{200, R"({"success":true,"data":{"valid":false}})"};
  const TokenReply echo{200, "{\"success\":\"" + remoteToken + "\"}"};
  runPolls(
      service.Url(), &service,
      {
          {"", "/state?a=1", grant, 401, "@ GET /state?a=1: Unauthorized"},
          {"X-Vorn-Token: \r\n", "/state", grant, 401, "@ GET /state: Unauthorized"},
          {"X-Vorn-Token: " + localToken + "\r\n", "/state?x", grant, 200, "@ GET /state?x"},
          {"X-Vorn-Token: " + remoteToken + "\r\n", "/state", grant, 200, "@ GET /state"},
          {"X-Vorn-Token: " + remoteToken + "\r\n", "/state", denial, 401,
           "@ GET /state: Unauthorized"},
          {"X-Vorn-Token: " + remoteToken + "\r\n",
           "/state",
           {200, "not json"},
           401,
           "@ GET /state: Unauthorized, token service reply is not valid JSON (at byte 2)"},
          // A reply that echoes the token is not copied into the error text.
          {"X-Vorn-Token: " + remoteToken + "\r\n", "/state", echo, 401,
           "@ GET /state: Unauthorized, token service reply: member \"success\" is not true or "
           "false"},
          {"X-Real-Ip: 192.0.2.9\r\nX-Vorn-Token: " + remoteToken + "\r\n",
           "/state",
           {200, ""},
           401,
           "192.0.2.9 GET /state: Unauthorized, token service reply is empty"},
      });
  for (const auto& exchange : service.Received()) EXPECT_EQ(exchange.token, remoteToken);
  EXPECT_EQ(service.Received().size(), 5u);
}

TEST(StateLog, FailedExchangeGivesTheClientsErrorText) {
  const unsigned short closedPort = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/v1/token";
  const unsigned short port = FreePort();
  NodeProcess node({{"PORT", std::to_string(port)},
                    {"INTERFACE", "127.0.0.1"},
                    {"DEBUG", "true"},
                    {"API_URL", url}});
  ASSERT_TRUE(node.WaitForLog("VORN Node v0.12 started")) << node.Log();
  auto [response, from] =
      send(port, "POST /state HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\nX-Vorn-Token: " +
                     remoteToken + "\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_TRUE(node.WaitForLog(" POST /state: Unauthorized, ", 5s)) << node.Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.LogTexts().size(), 4u) << node.Log();
  EXPECT_EQ(node.Log().find(remoteToken), std::string::npos) << node.Log();
}

TEST(StateLog, NoLineWithDebugOff) {
  TokenService service;
  service.SetReply({200, R"({"success":true,"data":{"valid":true}})"});
  const unsigned short port = FreePort();
  NodeProcess node({{"PORT", std::to_string(port)},
                    {"INTERFACE", "127.0.0.1"},
                    {"TOKEN", localToken},
                    {"API_URL", service.Url()}});
  ASSERT_TRUE(node.WaitForLog("VORN Node v0.12 started")) << node.Log();
  const std::vector<std::pair<std::string, int>> polls = {
      {"", 401},
      {"X-Vorn-Token: " + localToken + "\r\n", 200},
      {"X-Vorn-Token: " + remoteToken + "\r\n", 200}};
  for (const auto& [headers, status] : polls) {
    auto [response, from] = send(port, "GET /state HTTP/1.1\r\nHost: node\r\n" + headers + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.LogTexts().size(), 3u) << node.Log();
}

}  // namespace
}  // namespace vorn::test
