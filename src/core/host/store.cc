/*
 * Loads state.json once at open and then serves the State from memory. Update changes it and
 * writes the file under the same mutex, so saves reach the disk in the order the changes were
 * made.
 */
#include "core/host/store.h"

#include <filesystem>

#include "platform/files.h"

namespace pellux::core {

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  std::unique_ptr<Store> st(new Store((std::filesystem::path(dir) / "state.json").string()));
  auto text = platform::readFile(st->path_);
  if (text.ok()) {
    State decoded;
    auto r = decodeJsonText(*text, decoded);
    if (!r.ok()) return Error::wrap(st->path_, r.error());
    st->state_ = std::move(decoded);
  }
  // The saved value is overridden in memory only; the file keeps it until the next Update.
  st->state_.KillSwitch = false;
  return st;
}

State Store::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<void> Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
  return platform::writeFileAtomic(path_, encodeState(state_), 0600);
}

}  // namespace pellux::core
