#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/error.h"
#include "common/secure_memory.h"

namespace brev {

// The fixed texts of one command.
struct CommandText {
  std::string use;        // name, optionally followed by an argument hint
  std::string shortText;  // one line, shown in command lists
  std::string longText;   // shown at the top of the command's help
  std::string example;    // may be empty
};

enum class UsageOnError { Show, Suppress };

// One node of the command tree: its texts, its flags (on a CLI11 app), an
// optional validation step and a handler. A command without a handler is a
// group and prints its help when invoked.
class Command {
 public:
  using Handler = std::function<Result<void>(Command&)>;

  Command(CommandText text, UsageOnError usage);

  // Where the command's flags are defined.
  CLI::App& Flags() { return *app_; }
  const CLI::App& Flags() const { return *app_; }

  void SetPreRun(Handler preRun) { preRun_ = std::move(preRun); }
  void SetRun(Handler run) { run_ = std::move(run); }
  void SetHidden() { app_->group(""); }
  // Lets the command take positional arguments (see Args()).
  void AcceptArgs();
  void AddCommand(std::unique_ptr<Command> child);

  const std::string& Name() const { return name_; }
  const CommandText& Text() const { return text_; }
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  bool Hidden() const { return app_->get_group().empty(); }
  UsageOnError Usage() const { return usage_; }
  const std::vector<std::string>& Args() const { return args_; }

  // "brevctl update config"
  std::string CommandPath() const;

  // The value of a flag as given on the command line, or its default when
  // not given; an error when the command defines no such flag, or when the
  // flag holds a secret (see SecretFlagValue).
  Result<std::string> FlagValue(std::string_view name) const;
  // The value of a flag defined with AddSecretFlag, "" when not given; a
  // view of guarded memory, valid as long as the command. An error for any
  // other flag.
  Result<std::string_view> SecretFlagValue(std::string_view name) const;
  bool IsSecretFlag(std::string_view name) const { return secretFlags_.count(name) != 0; }
  // True when the flag was given on the command line.
  bool FlagChanged(std::string_view name) const;

  // Full help: the long text followed by the usage text.
  std::string HelpText() const;
  // Use line, examples, subcommands and flags.
  std::string UsageText() const;

  // For a command whose exit status tells more than success or failure:
  // its handler sets the status to end with when it returns no error.
  void SetExitStatus(int status) { exitStatus_ = status; }
  // Chooses the exit status for a command line the parser or the
  // validation step refused, from the words typed (without the program
  // name); without it such a refusal ends with 1.
  void SetBadInputStatus(std::function<int(const std::vector<std::string>& typed)> status) {
    badInputStatus_ = std::move(status);
  }

 private:
  friend int Execute(Command& root, std::vector<std::string> args);
  friend CLI::Option* AddSecretFlag(Command& cmd, std::string_view name, GuardedText* target,
                                    std::string_view usage);

  CommandText text_;
  std::string name_;
  UsageOnError usage_;
  std::shared_ptr<CLI::App> app_;
  Handler preRun_;
  Handler run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::string> args_;
  int exitStatus_ = 0;
  std::function<int(const std::vector<std::string>&)> badInputStatus_;
  std::map<std::string, const GuardedText*, std::less<>> secretFlags_;
};

// Parses `args` (without the program name) against the tree under `root`,
// runs the selected command and reports a failure as the tool does:
// "Error: " and the message on standard error, then the command's usage
// text unless it suppresses it. Returns the process exit status: 0 or 1,
// unless the selected command chose its own (SetExitStatus,
// SetBadInputStatus).
int Execute(Command& root, std::vector<std::string> args);

}  // namespace brev

namespace brev {

// Flag definitions with the tool's conventions: a default shown in help and
// returned by FlagValue when the flag is not given; booleans also take
// "--flag=false".
CLI::Option* AddStringFlag(Command& cmd, std::string_view name, std::string* target,
                           std::string defaultValue, std::string_view usage);
CLI::Option* AddBoolFlag(Command& cmd, std::string_view name, bool* target, bool defaultValue,
                         std::string_view usage);
CLI::Option* AddIntFlag(Command& cmd, std::string_view name, int64_t* target, int64_t defaultValue,
                        std::string_view usage);
// A text flag for a secret (a code, passphrase or PIN), empty by default:
// the parser's value goes straight into `target`, the parser's own copy is
// zeroed, and the value is overwritten in the process's argument list so
// that other users do not see it there. Read it with SecretFlagValue.
CLI::Option* AddSecretFlag(Command& cmd, std::string_view name, GuardedText* target,
                           std::string_view usage);

}  // namespace brev
