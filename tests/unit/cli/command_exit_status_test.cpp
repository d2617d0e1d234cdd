/*
 * Builds a small command tree and checks the status that Execute returns for different arguments.
 * A handler that succeeds ends with the status it set, and one that fails gives 1. Input refused
 * by the parser or by the validation step takes its status from the command's callback, or 1 if
 * none was set.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "cli/command.h"

namespace brev {
namespace {

// A root with one command "probe" that takes --output and --mode, refuses
// --mode bad in its validation step, fails its handler with --mode fail
// and otherwise ends with status 4.
std::unique_ptr<Command> tree(bool chooseStatuses) {
  auto root = std::make_unique<Command>(CommandText{"tool", "t", "", ""}, UsageOnError::Suppress);
  auto probe = std::make_unique<Command>(CommandText{"probe", "p", "", ""}, UsageOnError::Suppress);
  // Static because the flags keep pointers to these strings and the returned tree outlives this
  // call.
  static std::string output, mode;
  AddStringFlag(*probe, "output", &output, "", "format");
  AddStringFlag(*probe, "mode", &mode, "", "mode");
  probe->SetPreRun([](Command& self) -> Result<void> {
    if (self.FlagValue("mode").value() == "bad") return Fail("bad mode");
    return {};
  });
  probe->SetRun([](Command& self) -> Result<void> {
    if (self.FlagValue("mode").value() == "fail") return Fail("it failed");
    self.SetExitStatus(4);
    return {};
  });
  if (chooseStatuses) {
    // Receives the arguments as typed rather than parsed flags, so it can answer even when the
    // parser has refused the line, as with --nonsense.
    probe->SetBadInputStatus([](const std::vector<std::string>& typed) {
      return std::find(typed.begin(), typed.end(), "--output") != typed.end() ? 2 : 1;
    });
  }
  root->AddCommand(std::move(probe));
  return root;
}

TEST(ExecuteExitStatus, ACommandMayChooseItsSuccessAndBadInputStatuses) {
  struct Case {
    const char* name;
    bool chooseStatuses;
    std::vector<std::string> args;
    int want;
  };
  const Case cases[] = {
      {"chosen success status", true, {"probe", "--output", "json"}, 4},
      {"handler failure stays 1", true, {"probe", "--output", "json", "--mode", "fail"}, 1},
      {"refused by validation", true, {"probe", "--output", "json", "--mode", "bad"}, 2},
      {"refused by the parser", true, {"probe", "--output", "json", "--nonsense"}, 2},
      {"bad input without the asking flag", true, {"probe", "--mode", "bad"}, 1},
      {"default bad input status", false, {"probe", "--output", "json", "--mode", "bad"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row keeps a status set by one run out of the next.
    auto root = tree(c.chooseStatuses);
    EXPECT_EQ(Execute(*root, c.args), c.want);
  }
}

}  // namespace
}  // namespace brev
