#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/exec_operator.h"

namespace brev::testing {

// An ExecOperator that runs nothing. It records every command, in order,
// with how it was run (Executep with its description, or Execute); a
// command whose line contains a key of `failing` fails as a non-zero exit
// would; `effects` run for lines containing their key (to create the files
// a download would) and may set the standard output of that command.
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
    for (const auto& f : failing) {
      if (command.command.find(f) != std::string::npos) {
        return Fail(fmt::format("failed to execute command: {}, see log for detailed error",
                                command.command));
      }
    }
    std::string out;
    for (const auto& [key, effect] : effects) {
      if (command.command.find(key) != std::string::npos) out += effect();
    }
    return CommandRes{out, "", 0};
  }
};

}  // namespace brev::testing
