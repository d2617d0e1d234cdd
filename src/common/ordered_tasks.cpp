#include "common/ordered_tasks.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace brev {
namespace {

// What the workers share. Handing out an index and recording a failure
// take the same lock, so no index is handed out after a failure has been
// recorded.
class Dispatch {
 public:
  explicit Dispatch(std::size_t count) : count_(count) {}

  std::optional<std::size_t> Next() {
    std::lock_guard lock(mutex_);
    if (failed_ || next_ == count_) return std::nullopt;
    return next_++;
  }

  void Failed(std::size_t index, Error error, std::exception_ptr thrown) {
    std::lock_guard lock(mutex_);
    failed_ = true;
    if (lowest_ && *lowest_ < index) return;
    lowest_ = index;
    error_ = std::move(error);
    thrown_ = std::move(thrown);
  }

  // Only once every worker has ended.
  Result<void> Outcome() {
    if (thrown_) std::rethrow_exception(thrown_);
    if (lowest_) return Fail(error_);
    return {};
  }

 private:
  std::mutex mutex_;
  const std::size_t count_;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::optional<std::size_t> lowest_;
  Error error_;
  std::exception_ptr thrown_;
};

void work(Dispatch& dispatch, const std::function<Result<void>(std::size_t)>& task) {
  while (auto index = dispatch.Next()) {
    // An exception must not leave a worker thread (that would end the
    // process); it travels to the caller instead.
    try {
      if (auto done = task(*index); !done) dispatch.Failed(*index, done.error(), nullptr);
    } catch (...) {
      dispatch.Failed(*index, Error(), std::current_exception());
    }
  }
}

}  // namespace

Result<void> RunTasksInOrder(std::size_t count, std::size_t workers,
                             const std::function<Result<void>(std::size_t)>& task) {
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) BREV_CHECK(task(i));
    return {};
  }
  Dispatch dispatch(count);
  std::size_t extra = std::min(workers, count);
  extra = extra == 0 ? 0 : extra - 1;
  std::vector<std::thread> threads;
  threads.reserve(extra);
  for (std::size_t i = 0; i < extra; ++i) {
    // Fewer threads than asked for only makes the run slower.
    try {
      threads.emplace_back([&dispatch, &task] { work(dispatch, task); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work(dispatch, task);
  for (auto& thread : threads) thread.join();
  return dispatch.Outcome();
}

}  // namespace brev
