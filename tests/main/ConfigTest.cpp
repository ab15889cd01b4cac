/*
 * Checks how the node's settings are read from environment variables and how the start-up line
 * shows them. ReadConfig fills a Config and returns either nothing or the text of the first
 * missing setting, so the tests look at that result before they look at fields. Tests that touch
 * the environment use a fixture that clears the listed variables beforehand and restores them
 * afterwards; IsOn and StartupLine work on plain values and need none. The environment belongs to
 * the whole process, so these tests must not run on parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/Config.h"

namespace vorn::startup {
namespace {

// Clearing and restoring both go by this list. A variable that ReadConfig reads but that is absent
// here would leak in from the shell that runs the tests, and from one case into the next.
const std::vector<std::string> configVariables = {
    "DEBUG", "HOST",  "SSL",          "TLS_CERT_FILE",   "TLS_KEY_FILE",   "INTERFACE",
    "PORT",  "TOKEN", "INSECURE_TLS", "CUSTOM_ENDPOINT", "CUSTOM_CONTENT", "API_URL"};

const std::string hostMissing = "Error: Environment variable HOST not set.";
const std::string portMissing = "Error: Environment variable PORT not set.";

// Every case starts from an environment without any of the node's variables
// and leaves the test process's environment as it found it.
class ConfigTest : public testing::Test {
 protected:
  // The value is copied into saved_ before unsetenv, since the pointer from getenv need not stay
  // valid after it.
  void SetUp() override {
    for (const auto& name : configVariables) {
      if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
      ::unsetenv(name.c_str());
    }
  }
  // Variables that were absent at the start are unset again, so nothing a test has set reaches the
  // next one. One that was set to the empty text is in saved_ and comes back as empty, not as
  // unset.
  void TearDown() override {
    for (const auto& name : configVariables) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        ::setenv(name.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Sets exactly these variables (an empty value is set, not unset) and
  // unsets the rest.
  static void useEnvironment(const std::map<std::string, std::string>& variables) {
    // SetUp runs once for each test, but several tests loop over cases, so every case has to clear
    // what the one before it set.
    for (const auto& name : configVariables) ::unsetenv(name.c_str());
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Holds only the variables that were set; a missing name means the variable did not exist.
  std::map<std::string, std::string> saved_;
};

TEST(IsOnTest, OnlyTheExactLowerCaseWordIsOn) {
  struct Case {
    std::string value;
    bool on;
  };
  // Neither blanks nor capitals are forgiven: the text is compared as it stands, without trimming.
  const std::vector<Case> cases = {
      {"true", true},   {"True", false},  {"TRUE", false},   {"1", false},
      {"yes", false},   {" true", false}, {"true ", false},  {"", false},
      {"false", false}, {"truee", false}, {"\ttrue", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOn(c.value), c.on) << "value \"" << c.value << "\"";
  }
}

TEST(StartupLineTest, PrintsFlagsAsWordsAndEmptyTextsAsNothing) {
  struct Case {
    Config config;
    std::string line;
  };
  // Left at its defaults: the colon between interface and port is printed even though both are
  // empty.
  Config empty;
  Config full;
  full.debug = true;
  full.host = "node.example.org";
  full.ssl = true;
  full.interface = "[::1]";
  full.port = "8443";
  Config portOnly;
  portOnly.port = "8080";
  // The blanks around the host are kept, which gives two blanks after "host:" in the expected
  // line.
  Config blanks;
  blanks.host = " h ";
  blanks.interface = "0.0.0.0";
  blanks.port = "80";
  // Settings that the line does not show leave it unchanged.
  Config hidden = portOnly;
  // The token is among the hidden settings, so this case also guards against printing it.
  hidden.token = "secret";
  hidden.tlsCertFile = "cert.pem";
  hidden.customEndpoint = "/x";
  hidden.apiUrl = "https://example.org/v1/token";

  const std::vector<Case> cases = {
      {empty, "VORN Node v0.12 started. Debug: false, host: , interface: :, ssl: false"},
      {full,
       "VORN Node v0.12 started. Debug: true, host: node.example.org, interface: [::1]:8443, "
       "ssl: true"},
      {portOnly, "VORN Node v0.12 started. Debug: false, host: , interface: :8080, ssl: false"},
      {blanks,
       "VORN Node v0.12 started. Debug: false, host:  h , interface: 0.0.0.0:80, ssl: false"},
      {hidden, "VORN Node v0.12 started. Debug: false, host: , interface: :8080, ssl: false"},
  };
  for (const auto& c : cases) EXPECT_EQ(StartupLine(c.config), c.line);
}

// HOST is required only with SSL on and is checked before PORT. With SSL on and neither of them
// set, the message is therefore about HOST; with SSL off, the same gap is reported as PORT.
TEST_F(ConfigTest, StopsWithTheFirstMissingSettingInReadingOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    // The expected result of ReadConfig; nullopt means that the settings are accepted.
    std::optional<std::string> fatal;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, portMissing},
      {"PORT set to the empty text", {{"PORT", ""}}, portMissing},
      {"SSL on, HOST and PORT empty: HOST is checked first", {{"SSL", "true"}}, hostMissing},
      {"SSL on, HOST empty, PORT set", {{"SSL", "true"}, {"PORT", "8443"}}, hostMissing},
      {"SSL on, HOST set to the empty text",
       {{"SSL", "true"}, {"HOST", ""}, {"PORT", "8443"}},
       hostMissing},
      {"SSL on, HOST empty, both certificate files set",
       {{"SSL", "true"},
        {"PORT", "8443"},
        {"TLS_CERT_FILE", "cert.pem"},
        {"TLS_KEY_FILE", "key.pem"}},
       hostMissing},
      {"SSL on, HOST set, PORT empty", {{"SSL", "true"}, {"HOST", "h"}}, portMissing},
      {"SSL in capitals is off, so HOST may be empty",
       {{"SSL", "TRUE"}, {"PORT", "80"}},
       std::nullopt},
      {"SSL off, HOST empty", {{"PORT", "80"}}, std::nullopt},
      {"SSL on with HOST and PORT",
       {{"SSL", "true"}, {"HOST", "h"}, {"PORT", "443"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useEnvironment(c.environment);
    // A fresh object for each case, so no field carries over from the case before.
    Config config;
    EXPECT_EQ(ReadConfig(config), c.fatal);
  }
}

// Values are kept as text without any clean-up: the blanks around HOST and TOKEN, the leading zero
// of PORT and the line break in CUSTOM_CONTENT all have to survive.
TEST_F(ConfigTest, ReadsEveryVariableExactlyAsSet) {
  useEnvironment({{"DEBUG", "true"},
                  {"HOST", " Node.Example.org "},
                  {"SSL", "true"},
                  {"TLS_CERT_FILE", "certs/cert.pem"},
                  {"TLS_KEY_FILE", "certs/key.pem"},
                  {"INTERFACE", "[::1]"},
                  {"PORT", "08443"},
                  {"TOKEN", " secret token "},
                  {"INSECURE_TLS", "true"},
                  {"CUSTOM_ENDPOINT", "/hello"},
                  {"CUSTOM_CONTENT", "<b>hi</b>\n"},
                  {"API_URL", "http://127.0.0.1:9/check"}});
  Config config;
  ASSERT_EQ(ReadConfig(config), std::nullopt);
  EXPECT_TRUE(config.debug);
  EXPECT_EQ(config.host, " Node.Example.org ");
  EXPECT_TRUE(config.ssl);
  EXPECT_EQ(config.tlsCertFile, "certs/cert.pem");
  EXPECT_EQ(config.tlsKeyFile, "certs/key.pem");
  EXPECT_EQ(config.interface, "[::1]");
  EXPECT_EQ(config.port, "08443");
  EXPECT_EQ(config.token, " secret token ");
  EXPECT_TRUE(config.insecureTls);
  EXPECT_EQ(config.customEndpoint, "/hello");
  EXPECT_EQ(config.customContent, "<b>hi</b>\n");
  EXPECT_EQ(config.apiUrl, "http://127.0.0.1:9/check");
}

TEST_F(ConfigTest, FlagsAreOffForAnythingButTheExactWord) {
  // PORT is set only so that reading succeeds. HOST is left out on purpose of the variables: if
  // "true " counted as on, ReadConfig would ask for HOST and the assertion below would fail.
  useEnvironment({{"PORT", "80"}, {"DEBUG", "True"}, {"INSECURE_TLS", "1"}, {"SSL", "true "}});
  Config config;
  ASSERT_EQ(ReadConfig(config), std::nullopt);
  EXPECT_FALSE(config.debug);
  EXPECT_FALSE(config.insecureTls);
  EXPECT_FALSE(config.ssl);
}

TEST_F(ConfigTest, EmptyApiUrlMeansTheBuiltInTokenService) {
  // Runs once with the variable unset and once with it set to the empty text; both must give the
  // same kind of address.
  for (std::optional<std::string> apiUrl :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(apiUrl ? "API_URL set to the empty text" : "API_URL unset");
    std::map<std::string, std::string> environment = {{"PORT", "80"}};
    if (apiUrl) environment["API_URL"] = *apiUrl;
    useEnvironment(environment);
    Config config;
    ASSERT_EQ(ReadConfig(config), std::nullopt);
    EXPECT_TRUE(config.apiUrl.starts_with("https://")) << config.apiUrl;
    EXPECT_TRUE(config.apiUrl.ends_with("/v1/token")) << config.apiUrl;
    // The prefix and the ending alone make 17 characters, so a longer text must have something
    // between them, where the host belongs.
    EXPECT_GT(config.apiUrl.size(), std::string("https:///v1/token").size()) << config.apiUrl;
  }
}

}  // namespace
}  // namespace vorn::startup
