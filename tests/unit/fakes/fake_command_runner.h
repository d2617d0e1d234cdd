#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/strings.h"
#include "host/command_runner.h"

namespace brev::testing {

// Host programs whose outcome a test sets per command line (the arguments
// joined by spaces); any other line succeeds with no output. Every line is
// recorded, in order, under a lock.
class FakeCommandRunner : public CommandRunner {
 public:
  std::map<std::string, Result<std::string>> outcomes;

  Result<std::string> Output(const CancelCheck&, const std::vector<std::string>& args) override {
    std::string line = Join(args, " ");
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    auto it = outcomes.find(line);
    return it == outcomes.end() ? Result<std::string>(std::string()) : it->second;
  }
  Result<void> Run(const CancelCheck& cancelled, const std::vector<std::string>& args) override {
    auto out = Output(cancelled, args);
    if (!out) return Fail(out.error());
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace brev::testing
