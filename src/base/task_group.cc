/*
 * Runs each task on its own thread and moves tasks out of the shared list under the lock, so that
 * they are joined outside it. A finishing task takes the same lock to mark itself, so joining
 * while holding it would deadlock.
 */
#include "base/task_group.h"

namespace pellux {

void TaskGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::list<Task> done;
  {
    std::lock_guard lock(mu_);
    reapLocked(done);
    tasks_.emplace_back();
    // List nodes keep their address when spliced, so this pointer stays valid after join() or a
    // reap moves the task.
    Task* task = &tasks_.back();
    task->thread = std::thread([this, task, fn = std::move(fn)] {
      fn();
      std::lock_guard inner(mu_);
      task->finished = true;
    });
  }
  for (auto& t : done) t.thread.join();
}

void TaskGroup::join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace pellux
