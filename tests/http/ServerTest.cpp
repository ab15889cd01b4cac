#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

Router echoRouter() {
  Router router;
  router.Handle("/hello", [](Request&, Response& response) -> Task<void> {
    co_await response.Write(std::string_view("hello"));
  });
  return router;
}

class ServerSmokeTest : public testing::TestWithParam<std::string> {};

TEST_P(ServerSmokeTest, AnswersASimpleRequest) {
  Router router = echoRouter();
  ServerFixture server(router, ServerSettings{}, GetParam());
  RawClient client(GetParam(), server.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->Get("Content-Length"), "5");
}

INSTANTIATE_TEST_SUITE_P(Loopback, ServerSmokeTest, testing::ValuesIn(LoopbackHosts));

}  // namespace
}  // namespace vorn::http
