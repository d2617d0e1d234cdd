#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/exec_operator.h"

namespace brev::testing {

// An ExecOperator that runs nothing. It records every command, in order,
// with how it was run (Executep with its description, or Execute);
// `effects` run for lines containing their key (to create the files a
// download would) and may set the standard output of that command; then a
// command whose line contains a key of `failing` fails as a non-zero exit
// would, and one containing a key of `exitCodes` ends with that status
// (as a command run without raising on a non-zero exit sees it).
class ScriptedExecOperator : public ExecOperator {
 public:
  struct Ran {
    std::string command;
    std::string description;  // "" for Execute
    bool described = false;   // run through Executep
    bool raiseOnError = false;
  };

  std::vector<Ran> ran;
  std::vector<std::string> failing;
  std::map<std::string, int> exitCodes;
  std::vector<std::pair<std::string, std::function<std::string()>>> effects;
  std::vector<std::chrono::milliseconds> sleeps;

  Result<CommandRes> Execute(const std::string& command, OnNonZeroExit onNonZero) override {
    return run({command, "", false, onNonZero == OnNonZeroExit::Fail});
  }
  Result<CommandRes> Executep(const CommandDes& description) override {
    return run({description.Command, description.Description, true, description.RaiseOnError});
  }
  void Sleep(std::chrono::milliseconds duration, const std::string&) override {
    sleeps.push_back(duration);
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : ran) out.push_back(r.command);
    return out;
  }

 private:
  Result<CommandRes> run(Ran command) {
    ran.push_back(command);
    std::string out;
    for (const auto& [key, effect] : effects) {
      if (command.command.find(key) != std::string::npos) out += effect();
    }
    for (const auto& f : failing) {
      if (command.command.find(f) != std::string::npos) {
        // As the real operator: the output of a failed command travels with
        // its error.
        return Fail(Error(fmt::format("failed to execute command: {}, see log for detailed error",
                                      command.command))
                        .WithDetail(CommandRes{out, "", 1}));
      }
    }
    for (const auto& [key, code] : exitCodes) {
      if (command.command.find(key) != std::string::npos) return CommandRes{out, "", code};
    }
    return CommandRes{out, "", 0};
  }
};

}  // namespace brev::testing
