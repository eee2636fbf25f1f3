// Saves the store in a tight loop with states of varying size until killed.
// Used to check that a kill at any moment leaves a state.json that loads.
#include <cstdio>
#include <string>

#include "core/host/store.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: state_writer DIR\n");
    return 2;
  }
  auto st = pellux::core::Store::open(argv[1]);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (int64_t i = 0;; ++i) {
    auto r = (*st)->Update([i](pellux::core::State& s) {
      s.ListsVer = i;
      s.RUNets.assign(static_cast<size_t>(i % 700), "203.0.113.0/24");
      s.Sites.assign(static_cast<size_t>((i * 7) % 300), "example.com");
    });
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
  }
}
