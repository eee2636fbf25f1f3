#include "core/host/core.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the interrupt watcher takes them.
  pellux::platform::blockInterrupts();
  return pellux::core::entry(argc, argv);
}
