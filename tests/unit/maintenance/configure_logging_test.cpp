/*
 * Tests how a log level is validated, how the settings are posted through the Kubernetes service
 * proxy, and how the answer is printed. The transport in MaintenanceWorld replies by method and
 * path: the namespace list decides which service is addressed, and a service account token
 * authorizes the post. A successful answer is escaped for the terminal before it is printed; a
 * failed one becomes an error and prints nothing.
 */
#include "maintenance/configure_logging.h"

#include <gtest/gtest.h>

#include "maintenance/maintenance_fakes.h"

namespace brev {
namespace {

using testing::maint::MaintenanceWorld;
using testing::maint::NamespaceList;

// Kubernetes creates a token by a POST to this subresource, which is why the replies below use
// status 201.
const char* kTokenPath = "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token";

TEST(ConfigureLogging, LevelMustBeOneOfTheFourExactly) {
  for (const char* level : {"debug", "info", "warn", "error"}) {
    SCOPED_TRACE(level);
    EXPECT_TRUE(validateLogLevel(level));
  }
  // A prefix, another case, a longer spelling and no text at all: the match must be whole and
  // case-sensitive.
  for (const char* level : {"de", "DEBUG", "warning", ""}) {
    SCOPED_TRACE(level);
    auto result = validateLogLevel(level);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), fmt::format("'{}' is not a valid log level", level));
  }
}

TEST(ConfigureLogging, PostsTheSettingsToTheApplianceAndPrintsItsAnswer) {
  struct Case {
    const char* phase;
    const char* path;
  };
  // The proxy segment reads scheme:service:port. With an active namespace the service is tarnwick
  // inside it; without one it is brev-crypto-svc and the path names no namespace.
  const Case cases[] = {
      {"Active", "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/v1/logconfig"},
      {"", "/api/v1/services/https:brev-crypto-svc:http/proxy/v1/logconfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    MaintenanceWorld world;
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList(c.phase));
    // The token comes from the tarnwick service account in both cases, even when the namespace is
    // not active.
    world.transport->ReplaceRaw("POST", kTokenPath, 201, R"({"status":{"token":"tok"}})");
    world.transport->ReplaceRaw("POST", c.path, 200, "log level set to warn");

    ::testing::internal::CaptureStdout();
    auto result = ApplyLogConfiguration("warn", true);
    // Fetched before the assertions, because a fatal failure would otherwise return with the
    // capture still on.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, "Brevinode response: log level set to warn\n");
    RestRequest sent = world.transport->LastRequest();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, R"({"logLevel":"warn","useTimestamps":true})");
    EXPECT_EQ(sent.headers.back(),
              (std::pair<std::string, std::string>{"brev-auth-header", "tok"}));
  }
}

TEST(ConfigureLogging, AnyStatusButOkNamesTheStatus) {
  struct Case {
    long status;  // 0: not answered
    const char* message;
  };
  const Case cases[] = {
      {500, "failed applying log configuration; Tarnwick response status code: 500"},
      {400, "failed applying log configuration; Tarnwick response status code: 400"},
      {0, "failed applying log configuration; Tarnwick response status code: 0"},
  };
  const std::string path =
      "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/v1/logconfig";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MaintenanceWorld world;
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
    world.transport->ReplaceRaw("POST", kTokenPath, 201, R"({"status":{"token":"tok"}})");
    // A refused request has no status code, and 0 is reported in its place with the same wording.
    if (c.status == 0) {
      world.transport->Refuse("POST", path);
    } else {
      world.transport->ReplaceRaw("POST", path, c.status, "nope");
    }
    ::testing::internal::CaptureStdout();
    auto result = ApplyLogConfiguration("debug", false);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    // The message carries the status only; the body "nope" appears neither here nor on standard
    // output.
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(out, "");
  }
}

TEST(ConfigureLogging, TheAnswerCannotSteerTheTerminal) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because one answer holds a NUL byte and needs its
    // explicit length of 5.
    std::string answer;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text and lines", "level set\n\tnow debug\n", "level set\n\tnow debug\n"},
      {"colour and title escapes", "\x1b[31mred\x1b]0;pwned\x07", "\\x1b[31mred\\x1b]0;pwned\\x07"},
      {"carriage return overwrite", "ok\rFAILED", "ok\\rFAILED"},
      {"UTF-8 stays", "Stufe: \xc3\xbc \xe2\x82\xac", "Stufe: \xc3\xbc \xe2\x82\xac"},
      {"C1 control sequence introducer",
       "a\xc2\x9b"
       "2Jb",
       "a\\u009b2Jb"},
      {"raw CSI byte and a broken sequence",
       "a\x9b"
       "2J\xe2\x82",
       "a\\x9b2J\\xe2\\x82"},
      {"delete and NUL",
       std::string("a\x7f"
                   "b\0c",
                   5),
       "a\\x7fb\\x00c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForTerminal(c.answer), c.shown);
  }

  // The cases above call the escaping alone; this part shows that ApplyLogConfiguration uses it.
  // The sequence in the answer would clear the screen if it were printed raw.
  MaintenanceWorld world;
  world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  world.transport->ReplaceRaw("POST", kTokenPath, 201, R"({"status":{"token":"tok"}})");
  world.transport->ReplaceRaw(
      "POST", "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/v1/logconfig", 200,
      "done\x1b[2J");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ApplyLogConfiguration("info", false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Brevinode response: done\\x1b[2J\n");
}

}  // namespace
}  // namespace brev
