#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"

namespace brev {

namespace {

std::unique_ptr<Command> makeProxyConfig() {
  const std::string shortText = "Update existing Brevinode proxy config";
  auto cmd = std::make_unique<Command>(
      CommandText{"proxy-config ", shortText, shortText + "\n\n\n\n" + help::kRootNote,
                  "sudo brevctl update proxy-config"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> MakeConfig() {
  const std::string shortText = "Update existing Brevinode config";
  auto cmd = std::make_unique<Command>(
      CommandText{"config ", shortText, shortText + "\n\n\n" + help::kRootNote,
                  "sudo brevctl update config --api-url=xxxx --gRPCPort=443"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

std::unique_ptr<Command> MakeSecurityUpdate() {
  const std::string shortText = "Security update";
  auto cmd = std::make_unique<Command>(
      CommandText{"security", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges, because it modifies the\n"
                      "    registries.yaml file, usually in the root \"etc\" directory.",
                  "sudo brevctl update security --registries-file path/to/registries.yaml"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

std::unique_ptr<Command> MakeUpdate() {
  const std::string shortText = "Update one of [proxy-config, config]";
  auto cmd = std::make_unique<Command>(CommandText{"update", shortText, shortText, ""},
                                       UsageOnError::Show);
  cmd->SetRun([](Command&) -> Result<void> { return Fail("Subcommand is required"); });
  cmd->AddCommand(makeProxyConfig());
  cmd->AddCommand(MakeConfig());
  cmd->AddCommand(MakeSecurityUpdate());
  return cmd;
}

}  // namespace brev
