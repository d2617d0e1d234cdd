#include "common/ordered_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brev {
namespace {

// Records which tasks ran; tasks can be made to fail or to wait for another
// task to have returned.
class Recorder {
 public:
  std::set<std::size_t> fail;
  std::map<std::size_t, std::size_t> waitFor;  // task -> task that must have returned first

  Result<void> Run(std::size_t i) {
    {
      std::lock_guard lock(mutex_);
      ran_.push_back(i);
    }
    if (auto other = waitFor.find(i); other != waitFor.end()) {
      std::unique_lock lock(mutex_);
      // Bounded so that a broken runner fails the test instead of hanging it.
      changed_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return returned_.count(other->second) != 0; });
    }
    Result<void> result;
    if (fail.count(i) != 0) result = Fail("task " + std::to_string(i) + " failed");
    {
      std::lock_guard lock(mutex_);
      returned_.insert(i);
    }
    changed_.notify_all();
    return result;
  }

  std::vector<std::size_t> Ran() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> sorted = ran_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> ran_;
  std::set<std::size_t> returned_;
};

// The tasks that ran are always the first N of the list, each once.
void expectPrefix(const std::vector<std::size_t>& ran) {
  for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i);
}

TEST(RunTasksInOrder, RunsEveryTaskOnceWhenNoneFails) {
  for (std::size_t workers : {0u, 1u, 3u, 8u, 50u}) {
    SCOPED_TRACE(workers);
    Recorder tasks;
    ASSERT_TRUE(RunTasksInOrder(20, workers, [&](std::size_t i) { return tasks.Run(i); }));
    auto ran = tasks.Ran();
    ASSERT_EQ(ran.size(), 20u);
    expectPrefix(ran);
  }
  EXPECT_TRUE(RunTasksInOrder(0, 8, [](std::size_t) -> Result<void> { return Fail("never"); }));
}

TEST(RunTasksInOrder, TheEarliestFailureInListOrderIsReturned) {
  struct Case {
    const char* name;
    std::size_t workers;
    std::set<std::size_t> fail;
    std::map<std::size_t, std::size_t> waitFor;
    std::string error;
  };
  const Case cases[] = {
      {"one after another stops at the first failure", 1, {4, 6}, {}, "task 4 failed"},
      // Task 2 fails first in time, task 1 (started before it) later.
      {"a later task failing first", 4, {1, 2}, {{1, 2}}, "task 1 failed"},
      {"the very first task", 8, {0}, {}, "task 0 failed"},
      {"the last task", 8, {29}, {}, "task 29 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder tasks;
    tasks.fail = c.fail;
    tasks.waitFor = c.waitFor;
    auto result = RunTasksInOrder(30, c.workers, [&](std::size_t i) { return tasks.Run(i); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    auto ran = tasks.Ran();
    expectPrefix(ran);
    if (c.workers == 1) EXPECT_EQ(ran.size(), 5u);  // nothing after task 4
  }
}

TEST(RunTasksInOrder, AnExceptionReachesTheCaller) {
  auto run = [] {
    return RunTasksInOrder(10, 4, [](std::size_t i) -> Result<void> {
      if (i == 3) throw std::runtime_error("bug in task 3");
      return {};
    });
  };
  EXPECT_THROW(run(), std::runtime_error);
}

}  // namespace
}  // namespace brev
