/*
 * Builds the "export" command, which saves the appliance's Data Encryption Key set, encrypted
 * under a passphrase, to a PEM file. MakeExport binds the flags to one ExportFlags object, which
 * parsing fills before runExport reads it. runExport goes through root check, prologue, target
 * file and connection first and takes the passphrase last, so a refusal in those steps comes
 * before the prompt. Export then makes the request, checks the answer and writes the file.
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "common/secure_memory.h"
#include "log/logger.h"
#include "maintenance/export_keys.h"

namespace brev {
namespace {

struct ExportFlags {
  GuardedText passphrase;
  std::string file;
  std::string apiKey;
  std::string nameSpace;
  bool dev = false;
  std::string brevKubeconfig;
};

Result<void> runExport(Command& cmd, ExportFlags& flags) {
  BREV_CHECK(CheckRoot());
  BREV_CHECK(initCommand(cmd));
  // Refuse an unusable target before the keys are asked for.
  BREV_CHECK(CheckExportTarget(flags.file));
  // ExportTarget looks up "dev", "brev-kubeconfig" and "namespace" on the command by name, not
  // through ExportFlags, so these names must match the flags registered in MakeExport.
  proxy::ApplianceTarget target = BREV_TRY(ExportTarget(cmd));
  proxy::ProxyRequest request = BREV_TRY(proxy::buildClientRequest(target, "GET"));
  SecureBytes passphrase;
  // An empty --passphrase counts as not given and leads to the prompt. enterPassphrase validates
  // what it reads, so the check here covers the flag's value.
  if (!flags.passphrase.empty()) {
    BREV_CHECK(validatePassphraseRequirement(flags.passphrase.view()));
    passphrase = SecureBytes(flags.passphrase.view());
  } else {
    passphrase = BREV_TRY(enterPassphrase());
  }
  BREV_CHECK(Export(request, passphrase, flags.file));
  CurrentLogger().Infof("Successfully exported Data Encryption Key set into file {}", flags.file);
  return {};
}

}  // namespace

std::unique_ptr<Command> MakeExport() {
  const std::string shortText = "Export Data Encryption Keys";
  auto cmd = std::make_unique<Command>(
      CommandText{"export", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl export --file path/to/dek/file.pem"},
      UsageOnError::Show);
  // The flag bindings are raw pointers into this object, and the action runs after MakeExport has
  // returned; the copy held by the lambda keeps the object alive.
  auto flags = std::make_shared<ExportFlags>();
  // Out of the process list and into guarded memory as it is parsed.
  AddSecretFlag(*cmd, "passphrase", &flags->passphrase,
                "passphrase to encrypt Data Encryption Key set payload (the prompt is safer: a "
                "value given here is briefly visible to other local users)");
  AddStringFlag(*cmd, "file", &flags->file, "",
                "PEM file where to store the encrypted Data Encryption Key set")
      ->required();
  AddStringFlag(*cmd, "api-key", &flags->apiKey, "", "API key to authorize export operation")
      ->group("");
  cmd->Flags()
      .add_option("-n,--namespace", flags->nameSpace, "Namespace of a crypto service")
      ->default_str("")
      ->type_name("string")
      ->group("");
  AddBoolFlag(*cmd, "dev", &flags->dev, false,
              "PEM file containing the encrypted Data Encryption Key set")
      ->group("");
  AddStringFlag(*cmd, "brev-kubeconfig", &flags->brevKubeconfig, "",
                "PEM file containing the encrypted Data Encryption Key set")
      ->group("");
  cmd->SetRun([flags](Command& self) { return runExport(self, *flags); });
  return cmd;
}

}  // namespace brev
