#pragma once

#include <cstddef>
#include <functional>

#include "common/error.h"

namespace brev {

// Runs task(0) .. task(count - 1) on at most `workers` threads, the calling
// thread being one of them, and returns when every started task has ended.
//
// - Tasks are handed out in index order: task i + 1 is never handed out
//   before task i.
// - Once a task has failed, no further task is started; tasks already
//   running when the failure is noticed run to their end.
// - The result is the failure of the lowest-indexed failed task (which may
//   not be the first to fail in time), or success when none failed. A
//   thrown exception counts as that task's failure and is rethrown here.
//
// With `workers` at most 1 the tasks run one after another on the calling
// thread and the first failure ends the run.
Result<void> RunTasksInOrder(std::size_t count, std::size_t workers,
                             const std::function<Result<void>(std::size_t)>& task);

}  // namespace brev
