#include <gtest/gtest.h>

#include "platform/system.h"

int main(int argc, char** argv) {
  // Interrupts go to the code under test's watchers, never kill the runner.
  pellux::platform::blockInterrupts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
