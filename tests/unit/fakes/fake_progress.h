#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "term/progress_bar.h"
#include "term/spinner.h"

// The spinner and the progress bar, recording what the code did with them:
// as counts and, given a journal, as entries in call order among whatever
// else the test writes there.
namespace brev::testing {

// Journals "spinner start" and "spinner stop".
class FakeSpinner : public SpinnerService {
 public:
  FakeSpinner() = default;
  explicit FakeSpinner(std::vector<std::string>& journal) : journal_(&journal) {}

  bool IsRunning() override { return running; }
  bool StartSpinner() override {
    ++starts;
    note("spinner start");
    return running = true;
  }
  bool StopSpinner() override {
    ++stops;
    note("spinner stop");
    return running = false;
  }

  bool running = false;
  int starts = 0;
  int stops = 0;

 private:
  void note(const char* entry) {
    if (journal_ != nullptr) journal_->push_back(entry);
  }
  std::vector<std::string>* journal_ = nullptr;
};

// Journals "bar <total>" for the start, "bar increment", "bar increment by
// <n>", "bar clear" and "bar end"; End fails with `endFailure` when set.
class FakeProgressBar : public ProgressBar {
 public:
  FakeProgressBar() = default;
  explicit FakeProgressBar(std::vector<std::string>& journal) : journal_(&journal) {}

  Result<void> InitProgressBar(int64_t total) override {
    note("bar " + std::to_string(total));
    return {};
  }
  Result<int64_t> Increment() override {
    note("bar increment");
    return ++steps;
  }
  Result<int64_t> IncrementBy(int64_t n) override {
    note("bar increment by " + std::to_string(n));
    return steps += n;
  }
  Result<void> Clear() override {
    ++clears;
    note("bar clear");
    return {};
  }
  Result<int64_t> End() override {
    note("bar end");
    if (endFailure) return Fail(*endFailure);
    return steps;
  }

  int64_t steps = 0;
  int clears = 0;
  std::optional<std::string> endFailure;

 private:
  void note(std::string entry) {
    if (journal_ != nullptr) journal_->push_back(std::move(entry));
  }
  std::vector<std::string>* journal_ = nullptr;
};

}  // namespace brev::testing
