// TaskGroup: threads owned by one object. spawn() starts a task; join()
// waits for all of them. Finished tasks are reaped on the next spawn so a
// long-lived owner does not accumulate thread handles.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pellux {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn);
  // Waits for every task, including tasks spawned while waiting.
  void join();

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::list<Task>& out);

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace pellux
