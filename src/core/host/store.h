// Store: the State held in memory and saved as state.json. Shared by every
// subsystem for the life of the process.
//
// Lock order: callers may hold the engine's locks when calling in; a change
// function must not call back into the store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "core/host/state.h"

namespace pellux::core {

class Store {
 public:
  // Creates `dir` if needed and reads state.json from it. A missing or
  // unreadable file gives the empty State; a file that does not decode is
  // an error "<path>: <decoder message>" and no store is made.
  static Result<std::unique_ptr<Store>> open(const std::string& dir);

  // A copy of the current value.
  State Get() const;
  // Runs `fn` on the current value under the store's lock, without copying.
  template <class Fn>
  auto Read(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const State&>(state_));
  }
  // Applies `change` and saves the file (temporary file, flush, rename). The
  // in-memory value keeps the change even when the save fails.
  Result<void> Update(const std::function<void(State&)>& change);

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  mutable std::mutex mu_;
  std::string path_;
  State state_;
};

}  // namespace pellux::core
