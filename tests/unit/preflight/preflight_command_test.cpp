/*
 * Checks how the preflight command's flags reach the configuration store, and what its help
 * reveals. The binding tests build a command with MakePreflight, parse arguments through Flags(),
 * call bindPreflightCommandLineFlags and read the values back by key. The store is shared by the
 * whole process, so it is reset before binding and again after the checks to keep values from
 * leaking into other tests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/commands.h"
#include "config/config_store.h"
#include "preflight/preflight_command.h"

namespace brev {
namespace {

TEST(PreflightCommand, ANonEmptyAPIURLWinsOverTheHiddenBaseURL) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> baseURL;
  };
  // An empty --api-url counts as not given: the second case falls back to the hidden URL just as
  // the third does, where the flag is absent.
  const Case cases[] = {
      {{"--cloud-api-base-url", "https://hidden.example", "--api-url", "https://api.example"},
       "https://api.example"},
      {{"--cloud-api-base-url", "https://hidden.example", "--api-url", ""},
       "https://hidden.example"},
      {{"--cloud-api-base-url", "https://hidden.example"}, "https://hidden.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    auto cmd = MakePreflight();
    std::vector<std::string> args = c.args;
    // CLI11's vector overload of parse takes arguments from the back, so {"--region", "eu"} has to
    // be passed as {"eu", "--region"}.
    std::reverse(args.begin(), args.end());
    cmd->Flags().parse(args);
    Store().Reset();
    ASSERT_TRUE(bindPreflightCommandLineFlags(*cmd));
    EXPECT_EQ(Store().GetString("brev.cloudapibaseurl"), c.baseURL);
    Store().Reset();
  }
}

TEST(PreflightCommand, FlagsBindToTheirKeysAndRegionIsChecked) {
  auto cmd = MakePreflight();
  std::vector<std::string> args = {"--region",     "eu",          "--install-dir", "/data",
                                   "--registry",   "reg.example", "--devstack",    "dev7",
                                   "--use-bundle", "--text"};
  std::reverse(args.begin(), args.end());
  cmd->Flags().parse(args);
  Store().Reset();
  ASSERT_TRUE(bindPreflightCommandLineFlags(*cmd));
  EXPECT_EQ(Store().GetString("brev.region"), "eu");
  EXPECT_EQ(Store().GetString("installinfo.installdir"), "/data");
  EXPECT_EQ(Store().GetString("brev.privateregistryurl"), "reg.example");
  EXPECT_EQ(Store().GetString("brev.devstack"), "dev7");
  EXPECT_EQ(Store().GetString("brev.usebundle"), "true");
  // --text is read from the command itself, unlike the values above, which are read from the
  // store.
  EXPECT_EQ(*cmd->FlagValue("text"), "true");
  Store().Reset();

  auto refused = MakePreflight();
  // Already in reversed order: this stands for `--region EU`. The region check is case-sensitive
  // and refuses it during parsing, before any binding.
  std::vector<std::string> bad = {"EU", "--region"};
  EXPECT_THROW(refused->Flags().parse(bad), CLI::ValidationError);
}

TEST(PreflightCommand, HelpTextsAndHiddenFlags) {
  auto cmd = MakePreflight();
  EXPECT_EQ(cmd->Text().longText,
            "Run prerequisite checks for installing Brevinode\n\n"
            "The `brevctl preflight` command is designed to streamline and improve the "
            "installation process of Brevinodes.\n"
            "It identifies any environmental or prerequisite issues that could hinder the "
            "successful deployment of Brevinodes\n"
            "so you can resolve them before the installation process begins.\n\n"
            "!!! note\n"
            "    This command must be run with root privileges because that is one of the "
            "prerequisites of `brevctl install`.");
  std::string usage = cmd->UsageText();
  for (const char* shown : {"--text", "--region", "--install-dir", "--api-url"})
    EXPECT_NE(usage.find(shown), std::string::npos) << shown;
  // Hidden flags are only left out of the usage text; the tests above show that they still parse
  // and bind.
  for (const char* hidden : {"--cloud-api-base-url", "--registry", "--devstack", "--use-bundle"}) {
    EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(cmd->Usage(), UsageOnError::Suppress);
}

}  // namespace
}  // namespace brev
