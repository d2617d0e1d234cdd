#pragma once

#include <deque>
#include <map>
#include <string>

#include "term/config_utils.h"

namespace brev::testing {

// The host facts and the operator's prompts, answered from fields. Yes/no
// questions take the next of `answers` (end of input once they run out);
// every question and password read is counted.
class FakeConfigUtils : public ConfigUtilsService {
 public:
  Result<OsInformation> os = OsInformation{"ubuntu", 22.04, "amd64"};
  std::deque<Result<bool>> answers;
  int asked = 0;
  Result<std::string> password = Fail("no terminal");
  int passwordReads = 0;
  // Distribution identifier -> the product's base directory; "" otherwise.
  std::map<std::string, std::string> baseDirectories = {{"ubuntu", "/etc/halvexbrev"}};

  Result<OsInformation> GetOsInformation() override { return os; }
  Result<bool> GetResponse() override {
    ++asked;
    if (answers.empty()) return Fail("EOF");
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Result<std::string> ReadPassword(int) override {
    ++passwordReads;
    return password;
  }
  Result<std::string> SetupSystemEnvironment(const std::string& distribution) override {
    auto it = baseDirectories.find(distribution);
    return it == baseDirectories.end() ? std::string() : it->second;
  }
};

}  // namespace brev::testing
