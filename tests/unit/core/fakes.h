// Stand-ins shared by the core's unit tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/brain/brain.h"
#include "core/host/secrets.h"

namespace pellux::core::fakes {

// Secrets kept in memory.
class MemorySecrets final : public Secrets {
 public:
  Result<Bytes> Get(std::string_view name) const override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return Error(kNoSuchSecret, kNoSuchSecret.name);
    return it->second;
  }
  Result<void> Set(std::string_view name, ByteView value) override {
    std::lock_guard lock(mu_);
    if (failSets) return Error("secret store is read-only");
    if (value.empty()) {
      values_.erase(std::string(name));
    } else {
      values_[std::string(name)] = Bytes(value.begin(), value.end());
    }
    return {};
  }
  bool has(const std::string& name) const {
    std::lock_guard lock(mu_);
    return values_.count(name) != 0;
  }
  std::atomic<bool> failSets{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, Bytes> values_;
};

// A dial function that reaches nothing and counts its calls.
inline DialFunc unreachableDial(std::shared_ptr<std::atomic<int>> dials) {
  return [dials](const Context&, std::string_view,
                 std::string_view address) -> Result<platform::Socket> {
    ++*dials;
    return Error("dial " + std::string(address) + ": network is unreachable (test)");
  };
}

// Deployment data for tests: fronts and resolvers under test names only.
inline Deployment testDeployment() {
  Deployment d = builtinDeployment();
  d.ApiFronts = {ApiDomain{"api.pellux.test", {}, {"203.0.113.10"}}};
  d.DohResolvers = {DohResolver{"198.51.100.53", "doh.pellux.test"}};
  return d;
}

}  // namespace pellux::core::fakes
