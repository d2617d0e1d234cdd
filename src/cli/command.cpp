#include "cli/command.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

namespace brev {
namespace {

std::string firstWord(const std::string& use) { return use.substr(0, use.find(' ')); }

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool isVisible(const Command& c) { return !c.Hidden(); }

// "  -h, --help            help for restart" lines, aligned.
std::string flagLines(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;  // positional
    if (opt->get_group().empty()) continue;                                // hidden
    std::string names;
    if (!opt->get_snames().empty()) {
      names = "-" + opt->get_snames().front() + ", ";
    } else {
      names = "    ";
    }
    names += "--" + opt->get_lnames().front();
    std::string type = opt->get_type_name();
    if (opt->get_expected_min() > 0 && !type.empty()) names += " " + type;
    std::string usage = opt->get_description();
    const std::string& def = opt->get_default_str();
    if (opt->get_expected_min() > 0 && !def.empty() && def != "0") {
      usage += type == "string" ? fmt::format(" (default \"{}\")", def) : fmt::format(" (default {})", def);
    }
    rows.emplace_back(std::move(names), std::move(usage));
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [names, usage] : rows) {
    out += fmt::format("  {:<{}}   {}\n", names, width, usage);
  }
  return out;
}

// Descends from `root` along the subcommands the parser selected.
Command* selectedCommand(Command& root) {
  Command* current = &root;
  for (;;) {
    auto selected = current->Flags().get_subcommands();
    if (selected.empty()) return current;
    Command* next = nullptr;
    for (const auto& child : current->Children()) {
      if (&child->Flags() == selected.front()) next = child.get();
    }
    if (next == nullptr) return current;
    current = next;
  }
}

void reportError(const Command& cmd, const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  if (cmd.Usage() == UsageOnError::Show) std::cerr << cmd.UsageText() << "\n";
  std::cerr.flush();
}

}  // namespace

Command::Command(CommandText text, UsageOnError usage)
    : text_(std::move(text)),
      name_(firstWord(text_.use)),
      usage_(usage),
      app_(std::make_shared<CLI::App>(text_.shortText, name_)) {
  app_->set_help_flag("-h,--help", "help for " + name_);
  app_->group("Commands");
}

void Command::AcceptArgs() {
  app_->add_option("args", args_)->group("");
}

void Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
}

std::string Command::CommandPath() const {
  return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_;
}

Result<std::string> Command::FlagValue(std::string_view name) const {
  const CLI::Option* opt = app_->get_option_no_throw("--" + std::string(name));
  if (opt == nullptr) return Failf("flag accessed but not defined: {}", name);
  if (opt->count() == 0) return opt->get_default_str();
  return opt->as<std::string>();
}

bool Command::FlagChanged(std::string_view name) const {
  const CLI::Option* opt = app_->get_option_no_throw("--" + std::string(name));
  return opt != nullptr && opt->count() > 0;
}

std::string Command::HelpText() const {
  std::string out = text_.longText.empty() ? text_.shortText : text_.longText;
  return trimRight(out) + "\n\n" + UsageText();
}

std::string Command::UsageText() const {
  std::string path = parent_ == nullptr ? name_ : parent_->CommandPath() + " " + trimRight(text_.use);
  bool hasChildren = std::any_of(children_.begin(), children_.end(),
                                 [](const auto& c) { return isVisible(*c); });
  std::string out = "Usage:\n";
  if (run_ || !hasChildren) out += fmt::format("  {} [flags]\n", path);
  if (hasChildren) out += fmt::format("  {} [command]\n", CommandPath());
  if (!text_.example.empty()) out += fmt::format("\nExamples:\n{}\n", text_.example);
  if (hasChildren) {
    std::size_t width = 0;
    for (const auto& c : children_) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const auto& c : children_) {
      if (isVisible(*c)) out += fmt::format("  {:<{}}  {}\n", c->Name(), width, c->Text().shortText);
    }
  }
  out += "\nFlags:\n" + flagLines(*app_);
  if (hasChildren) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       CommandPath());
  }
  return out;
}

Result<void> Command::Invoke() {
  if (preRun_) BREV_CHECK(preRun_(*this));
  if (run_) return run_(*this);
  std::cout << HelpText();
  return {};
}

int Execute(Command& root, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 consumes from the back
  try {
    root.app_->parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << selectedCommand(root)->HelpText();
    return 0;
  } catch (const CLI::ParseError& e) {
    reportError(*selectedCommand(root), e.what());
    return 1;
  }
  Command& cmd = *selectedCommand(root);
  auto result = cmd.Invoke();
  if (!result) {
    reportError(cmd, result.error().message());
    return 1;
  }
  return 0;
}

CLI::Option* AddStringFlag(Command& cmd, std::string_view name, std::string* target,
                           std::string defaultValue, std::string_view usage) {
  *target = defaultValue;
  return cmd.Flags()
      .add_option("--" + std::string(name), *target, std::string(usage))
      ->default_str(std::move(defaultValue))
      ->type_name("string")
      ->group("Flags");
}

CLI::Option* AddBoolFlag(Command& cmd, std::string_view name, bool* target, bool defaultValue,
                         std::string_view usage) {
  *target = defaultValue;
  return cmd.Flags()
      .add_flag("--" + std::string(name), *target, std::string(usage))
      ->default_str(defaultValue ? "true" : "false")
      ->group("Flags");
}

CLI::Option* AddIntFlag(Command& cmd, std::string_view name, int64_t* target,
                        int64_t defaultValue, std::string_view usage) {
  *target = defaultValue;
  return cmd.Flags()
      .add_option("--" + std::string(name), *target, std::string(usage))
      ->default_str(std::to_string(defaultValue))
      ->type_name("int")
      ->group("Flags");
}

}  // namespace brev
