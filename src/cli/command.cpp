/*
 * Drives a tree of commands from the words typed to an exit status. Each Command owns its children
 * and wraps one CLI11 app; AddCommand links both structures, so the apps the parser selects lead
 * back to the matching command. Execute adds the built-in commands, parses, finds that command,
 * calls its validation step and handler, and reports errors. Help and bash completion are
 * generated from the same tree and options. Flags must be registered before Execute, and their
 * targets and the commands must stay in place, because the parser keeps references to them.
 */
#include "cli/command.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "common/process_arguments.h"
#include "log/log_format.h"

namespace brev {
namespace {

// Without a space, find returns npos and the whole text is kept: "help [command]" gives "help",
// "version" stays "version".
std::string firstWord(const std::string& use) { return use.substr(0, use.find(' ')); }

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool isVisible(const Command& c) { return !c.Hidden(); }

// A flag in the command-line sense: it takes no separate value, only an
// optional "=value" (booleans).
bool isSwitch(const CLI::Option& opt) { return opt.get_expected_min() == 0; }

// An option with neither a long nor a short name can only be filled by position, like the "args"
// option of AcceptArgs.
bool isPositional(const CLI::Option& opt) {
  return opt.get_lnames().empty() && opt.get_snames().empty();
}

// An empty group is the mark for "hidden", for options here as for commands in Command::Hidden.
bool isListed(const CLI::Option& opt) { return !isPositional(opt) && !opt.get_group().empty(); }

// "  -h, --help            help for restart" lines, aligned.
std::string flagLines(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : app.get_options()) {
    if (!isListed(*opt)) continue;
    // The four spaces stand in for "-h, ", so long names start in the same column with or without
    // a short name.
    std::string names = opt->get_snames().empty() ? "    " : "-" + opt->get_snames().front() + ", ";
    // A listed flag must have a long name, since the first one is read without a check.
    names += "--" + opt->get_lnames().front();
    const std::string type = opt->get_type_name();
    if (!isSwitch(*opt) && !type.empty()) names += " " + type;
    std::string usage = opt->get_description();
    const std::string& def = opt->get_default_str();
    // Zero values go unmentioned: an empty text, 0 and false.
    if (isSwitch(*opt)) {
      if (def == "true") usage += " (default true)";
    } else if (!def.empty() && def != "0") {
      // Only the type name "string" brings quotes: a default of us reads (default "us"), an int
      // default of 5 reads (default 5).
      usage += type == "string" ? fmt::format(" (default \"{}\")", def)
                                : fmt::format(" (default {})", def);
    }
    rows.emplace_back(std::move(names), std::move(usage));
  }
  // The width needs all rows first: "-h, --help" has 10 characters and "    --force" 11, so the
  // help row is padded by one.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [names, usage] : rows)
    out += fmt::format("  {:<{}}   {}\n", names, width, usage);
  return out;
}

// Hidden children are found too, which "help" and the duplicate checks in addBuiltinCommands rely
// on. The parent keeps ownership of the result; null means no such child.
Command* findChild(const Command& parent, std::string_view name) {
  for (const auto& child : parent.Children()) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

// Descends from `root` along the subcommands the parser selected.
Command* selectedCommand(Command& root) {
  Command* current = &root;
  for (;;) {
    // These are the subcommands met in the last parse, at most one per level because the
    // constructor limits it. After a failed parse the walk still ends at the deepest command
    // reached, whose usage then fits the error.
    auto selected = current->Flags().get_subcommands();
    if (selected.empty()) return current;
    Command* next = findChild(*current, selected.front()->get_name());
    if (next == nullptr) return current;
    current = next;
  }
}

// CLI11 2.1 lists unexpected words in reverse order (it joins them from the
// back although it collects them front to back). The words are put back in the order they were
// typed so the operator can recognise them; the wording stays the parser's own.
std::string parseErrorText(const CLI::ParseError& e, const CLI::App& root,
                           const std::vector<std::string>& typed) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return e.what();
  std::vector<std::string> left = root.remaining(true);
  std::vector<std::string> ordered;
  // Each match is erased from the leftovers, so a word typed twice but left over once is listed
  // once.
  for (const std::string& word : typed) {
    auto it = std::find(left.begin(), left.end(), word);
    if (it == left.end()) continue;
    ordered.push_back(word);
    left.erase(it);
  }
  // A leftover that matches no typed word exactly would be lost from the rebuilt list, so the
  // parser's own message is used instead.
  if (ordered.empty() || !left.empty()) return e.what();
  // The error joins its list from the back, as the parser keeps it.
  std::reverse(ordered.begin(), ordered.end());
  return CLI::ExtrasError(ordered).what();
}

void reportError(const Command& cmd, const std::string& message) {
  // Messages carry text from outside (the cloud's and the API server's
  // answers, command output): no escape sequence of theirs reaches the
  // terminal.
  std::cerr << "Error: " << EscapeTerminalText(message) << "\n";
  if (cmd.Usage() == UsageOnError::Show) std::cerr << cmd.UsageText() << "\n";
  std::cerr.flush();
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "help [command]": the help of any command of the tree, hidden ones
// included, found by its path below the root.
std::unique_ptr<Command> makeHelpCommand(Command& root) {
  auto cmd = std::make_unique<Command>(
      CommandText{"help [command]", "Help about any command",
                  fmt::format("Help provides help for any command in the application.\n"
                              "Type {} help [path to command] for full details.",
                              root.Name()),
                  ""},
      UsageOnError::Show);
  cmd->AcceptArgs();
  // The reference to the root stays valid because the root owns this command, and so its handler.
  cmd->SetRun([&root](Command& self) -> Result<void> {
    const Command* target = &root;
    // Each word goes one level down, so "help completion bash" ends at bash; without words the
    // target remains the root.
    for (const std::string& word : self.Args()) {
      target = findChild(*target, word);
      if (target == nullptr) return Failf("unknown help topic \"{}\"", joinWords(self.Args()));
    }
    std::cout << target->HelpText();
    return {};
  });
  return cmd;
}

// Bash completion from the tree itself, so it can never drift from the
// commands and flags this binary accepts. Completion descriptions are off:
// bash offers bare words.
void addCompletionCases(const Command& cmd, const std::string& path, std::string& children,
                        std::string& hidden, std::string& flags, std::string& valued) {
  std::string visibleNames;
  std::string hiddenNames;
  for (const auto& child : cmd.Children()) {
    // Hidden names are kept apart because the script must recognise them in a typed path but must
    // not offer them.
    std::string& list = child->Hidden() ? hiddenNames : visibleNames;
    list += (list.empty() ? "" : " ") + child->Name();
  }
  std::string flagNames;
  std::string valuedNames;
  for (const CLI::Option* opt : cmd.Flags().get_options()) {
    if (!isListed(*opt)) continue;
    for (const auto& n : opt->get_lnames()) {
      flagNames += (flagNames.empty() ? "--" : " --") + n;
      // Only flags that need a separate value go here. The script offers no words after them,
      // whereas a switch may be followed by a subcommand.
      if (!isSwitch(*opt)) valuedNames += (valuedNames.empty() ? "--" : " --") + n;
    }
    for (const auto& n : opt->get_snames()) flagNames += " -" + n;
  }
  // For the path "completion" and the word "bash" this yields the shell line 'completion') echo
  // 'bash' ;; and for the root the pattern is the empty string.
  auto caseLine = [&path](const std::string& words) {
    return fmt::format("    '{}') echo '{}' ;;\n", path, words);
  };
  // An empty list adds no case, and the shell function then prints nothing for that path.
  if (!visibleNames.empty()) children += caseLine(visibleNames);
  if (!hiddenNames.empty()) hidden += caseLine(hiddenNames);
  if (!flagNames.empty()) flags += caseLine(flagNames);
  if (!valuedNames.empty()) valued += caseLine(valuedNames);
  for (const auto& child : cmd.Children()) {
    // The root's name is never part of a path, matching the script, which starts reading at word
    // 1. Children of the root use their bare name, deeper ones "completion bash".
    addCompletionCases(*child, path.empty() ? child->Name() : path + " " + child->Name(), children,
                       hidden, flags, valued);
  }
}

std::string bashCompletionScript(const Command& root) {
  std::string children, hidden, flags, valued;
  addCompletionCases(root, "", children, hidden, flags, valued);
  const std::string fn = "__" + root.Name();
  std::string out = fmt::format(
      "# bash completion for {0}\n"
      "# Load it with: source <({0} completion bash)\n\n",
      root.Name());
  // Doubled braces are fmt's escape for a single one, here and in the script below; a lone shell
  // brace would be taken as a placeholder.
  auto function = [&](const std::string& name, const std::string& cases) {
    return fmt::format("{}_{}() {{\n  case \"$1\" in\n{}  esac\n}}\n\n", fn, name, cases);
  };
  out += function("children", children);
  out += function("hidden", hidden);
  out += function("flags", flags);
  out += function("valued", valued);
  // With "brevctl completion b" the loop finds "completion" among the hidden names, sets the path
  // to it, and offers "bash" from its children. Returning with an empty COMPREPLY is what makes
  // "-o default" fall back to file names.
  out += fmt::format(
      "_{0}() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} path='' word i\n"
      "  # The command path is every word that names a subcommand of the path so far.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${{COMP_WORDS[i]}}\n"
      "    [[ -z $word || $word == -* ]] && continue\n"
      "    case \" $({1}_children \"$path\") $({1}_hidden \"$path\") \" in\n"
      "      *\" $word \"*) path=${{path:+$path }}$word ;;\n"
      "    esac\n"
      "  done\n"
      "  COMPREPLY=()\n"
      "  # A flag's value: leave it to bash's default (file names).\n"
      "  case \" $({1}_valued \"$path\") \" in *\" $prev \"*) return ;; esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$({1}_flags \"$path\")\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"$({1}_children \"$path\")\" -- \"$cur\"))\n"
      "  fi\n"
      "}}\n\n"
      "complete -o default -F _{0} {0}\n",
      root.Name(), fn);
  return out;
}

// "completion bash": hidden from help listings, like a tool of the parser.
std::unique_ptr<Command> makeCompletionCommand(Command& root) {
  // This command gets no handler, so calling it without "bash" prints its help.
  auto cmd = std::make_unique<Command>(
      CommandText{"completion", "Generate the autocompletion script for the specified shell",
                  fmt::format("Generate the autocompletion script for {} for the specified shell.",
                              root.Name()),
                  ""},
      UsageOnError::Show);
  cmd->SetHidden();
  const std::string shortText = "Generate the autocompletion script for bash";
  auto bash = std::make_unique<Command>(
      CommandText{"bash", shortText,
                  fmt::format("{0}\n\n"
                              "To load completions in the current shell session:\n\n"
                              "    source <({1} completion bash)\n\n"
                              "To load completions for every new session, run once:\n\n"
                              "    {1} completion bash > /etc/bash_completion.d/{1}",
                              shortText, root.Name()),
                  ""},
      UsageOnError::Show);
  bash->SetRun([&root](Command&) -> Result<void> {
    std::cout << bashCompletionScript(root);
    return {};
  });
  cmd->AddCommand(std::move(bash));
  return cmd;
}

// The parser's own commands, added once to a root that has subcommands.
void addBuiltinCommands(Command& root) {
  // A root without subcommands has no tree to complete or explain, and its first word must not be
  // taken for "help".
  if (root.Children().empty()) return;
  // The lookups keep a second Execute on the same root from adding duplicates, and let a tree
  // bring its own command of that name.
  if (findChild(root, "completion") == nullptr) root.AddCommand(makeCompletionCommand(root));
  if (findChild(root, "help") == nullptr) root.AddCommand(makeHelpCommand(root));
}

}  // namespace

// Members are initialised in the order the class declares them: name_ reads text_, and app_ reads
// both. Moving these declarations would read members not yet constructed.
Command::Command(CommandText text, UsageOnError usage)
    : text_(std::move(text)),
      name_(firstWord(text_.use)),
      usage_(usage),
      app_(std::make_shared<CLI::App>(text_.shortText, name_)) {
  app_->set_help_flag("-h,--help", "help for " + name_);
  app_->group("Commands");
  // One subcommand per level: after "help" or "version", the name of a
  // sibling is an argument (or an unexpected word), never a second command.
  app_->require_subcommand(0, 1);
}

// The parser writes into args_ by reference during the parse. The empty group keeps the option out
// of listings.
void Command::AcceptArgs() { app_->add_option("args", args_)->group(""); }

void Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // The app is shared between the child and the parent's app, and must be passed on before the
  // child is moved away below.
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
}

std::string Command::CommandPath() const {
  return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_;
}

Result<std::string> Command::FlagValue(std::string_view name) const {
  const CLI::Option* opt = app_->get_option_no_throw("--" + std::string(name));
  if (opt == nullptr) return Failf("flag accessed but not defined: {}", name);
  // This comes before any read of the option: AddSecretFlag has the parser's copy zeroed, so the
  // real text is only in the guarded target.
  if (IsSecretFlag(name))
    return Failf("flag {} holds a secret: read it with SecretFlagValue", name);
  // The default comes from the text set at registration, so a flag defined without default_str
  // reads as empty here.
  if (opt->count() == 0) return opt->get_default_str();
  // "--flag", "--flag=1" and "--flag=true" all read as "true".
  if (isSwitch(*opt)) return std::string(opt->as<bool>() ? "true" : "false");
  return opt->as<std::string>();
}

Result<std::string_view> Command::SecretFlagValue(std::string_view name) const {
  auto found = secretFlags_.find(name);
  if (found == secretFlags_.end()) return Failf("flag accessed but not defined: {}", name);
  return found->second->view();
}

// Giving the default value explicitly still counts, as does "--force=false". An undefined flag is
// simply false here, where FlagValue returns an error.
bool Command::FlagChanged(std::string_view name) const {
  const CLI::Option* opt = app_->get_option_no_throw("--" + std::string(name));
  return opt != nullptr && opt->count() > 0;
}

std::string Command::HelpText() const {
  std::string out = text_.longText.empty() ? text_.shortText : text_.longText;
  return trimRight(out) + "\n\n" + UsageText();
}

std::string Command::UsageText() const {
  // The full use text keeps the argument hint, as in "brevctl help [command]", while CommandPath
  // holds names only.
  std::string path =
      parent_ == nullptr ? name_ : parent_->CommandPath() + " " + trimRight(text_.use);
  bool hasChildren =
      std::any_of(children_.begin(), children_.end(), [](const auto& c) { return isVisible(*c); });
  std::string out = "Usage:\n";
  // A group without a handler, such as "completion", shows only the "[command]" line; a root with
  // a handler shows both. Hidden children do not count, so a command with no others is shown as a
  // leaf.
  if (run_ || !hasChildren) out += fmt::format("  {} [flags]\n", path);
  if (hasChildren) out += fmt::format("  {} [command]\n", CommandPath());
  if (!text_.example.empty()) out += fmt::format("\nExamples:\n{}\n", text_.example);
  if (hasChildren) {
    std::size_t width = 0;
    for (const auto& c : children_) {
      if (isVisible(*c)) width = std::max(width, c->Name().size());
    }
    out += "\nAvailable Commands:\n";
    for (const auto& c : children_) {
      if (isVisible(*c)) {
        out += fmt::format("  {:<{}}  {}\n", c->Name(), width, c->Text().shortText);
      }
    }
  }
  out += "\nFlags:\n" + flagLines(*app_);
  if (hasChildren) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       CommandPath());
  }
  return out;
}

int Execute(Command& root, std::vector<std::string> args) {
  // Only a true root gets the built-in commands; they must exist before the parse to be
  // recognised.
  if (root.parent_ == nullptr) addBuiltinCommands(root);
  // CLI11 consumes the words from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The parser uses up the reversed copy; args stays whole for the error text and the bad-input
    // status.
    root.app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so it must be caught first, or "-h" would end as an
    // error.
    std::cout << selectedCommand(root)->HelpText();
    return 0;
  } catch (const CLI::ParseError& e) {
    Command& cmd = *selectedCommand(root);
    reportError(cmd, parseErrorText(e, *root.app_, args));
    return cmd.badInputStatus_ ? cmd.badInputStatus_(args) : 1;
  }
  Command& cmd = *selectedCommand(root);
  if (cmd.preRun_) {
    // A refusal here counts as bad input, like a parse error, and may choose its own status; a
    // handler's failure below ends with 1.
    if (auto valid = cmd.preRun_(cmd); !valid) {
      reportError(cmd, valid.error().message());
      return cmd.badInputStatus_ ? cmd.badInputStatus_(args) : 1;
    }
  }
  if (!cmd.run_) {
    std::cout << cmd.HelpText();
    return 0;
  }
  if (auto result = cmd.run_(cmd); !result) {
    reportError(cmd, result.error().message());
    return 1;
  }
  // Read only after the handler has run, since the handler may set it; otherwise it is 0.
  return cmd.exitStatus_;
}

CLI::Option* AddStringFlag(Command& cmd, std::string_view name, std::string* target,
                           std::string defaultValue, std::string_view usage) {
  *target = defaultValue;
  // The parser keeps a reference to the target and writes it only when the flag is given, hence
  // the assignment above. The default text serves help and FlagValue.
  return cmd.Flags()
      .add_option("--" + std::string(name), *target, std::string(usage))
      ->default_str(std::move(defaultValue))
      ->type_name("string")
      ->group("Flags");
}

CLI::Option* AddBoolFlag(Command& cmd, std::string_view name, bool* target, bool defaultValue,
                         std::string_view usage) {
  *target = defaultValue;
  // A repeated flag counts as given once more, the last value winning,
  // so "--force --force=false" ends false.
  return cmd.Flags()
      .add_flag("--" + std::string(name), *target, std::string(usage))
      ->default_str(defaultValue ? "true" : "false")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->group("Flags");
}

CLI::Option* AddIntFlag(Command& cmd, std::string_view name, int64_t* target, int64_t defaultValue,
                        std::string_view usage) {
  *target = defaultValue;
  // A default of 0 is left out of help, yet FlagValue still returns "0".
  return cmd.Flags()
      .add_option("--" + std::string(name), *target, std::string(usage))
      ->default_str(std::to_string(defaultValue))
      ->type_name("int")
      ->group("Flags");
}

CLI::Option* AddSecretFlag(Command& cmd, std::string_view name, GuardedText* target,
                           std::string_view usage) {
  *target = GuardedText();
  // This entry makes FlagValue refuse the flag and SecretFlagValue find it. The map does not own
  // the target, which must outlive the command's use.
  cmd.secretFlags_[std::string(name)] = target;
  auto keep = [target](const CLI::results_t& given) {
    if (given.empty()) return true;
    *target = std::string_view(given.back());
    // The order matters: the target is filled from the parser's text, the argument list is
    // scrubbed using the target, and only then is the parser's text zeroed.
    ScrubProcessArgument(target->view());
    // With one value allowed, `given` is the option's own result list; its
    // size still tells that the flag was given.
    for (const std::string& text : given) SecureZero(const_cast<std::string&>(text));
    // Returning false would make CLI11 report a failed conversion.
    return true;
  };
  return cmd.Flags()
      .add_option("--" + std::string(name), CLI::callback_t(keep), std::string(usage))
      ->default_str("")
      ->type_name("string")
      ->group("Flags");
}

}  // namespace brev
