/*
 * Checks machine sealers against real key files in temporary directories, down to file modes, blob
 * layout and exact error texts. A sealer is bound to a path, and the key file appears there on the
 * first seal but never on an unseal, so tests that need a key seal something first. The
 * table-driven tests start from one good blob or key file and change one thing per row, which ties
 * an expected error to a single cause. The remaining tests race several threads for the first seal
 * and look up the key path through the environment.
 */
#include "platform/sealer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace pellux::platform {
namespace {

// Goes into both seal and unseal. A blob opens only under the bytes it was sealed with, which the
// rows with another context and with none rely on.
const Bytes kContext = {'c', 't', 'x'};
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Drops the file type bits so that the result compares directly with a value such as 0600. The
// mask 07777 keeps setuid, setgid and sticky, so a stray one of those shows up too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MachineSealer, CreatesItsKeyOnFirstSealAndOpensWithIt) {
  testing::TempDir dir;
  std::string keyPath = dir.file("machine.key");
  auto sealer = machineSealer(keyPath);

  // Unsealing never creates the key.
  auto early = sealer->unseal(Bytes(41, 1), kContext);
  // The 41 bytes are 1 + 24 + 16, the size of a sealed empty secret, so the blob is not turned
  // down for its length and the error is about the key file.
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().text().find("machine key " + keyPath + ": "), std::string::npos);
  EXPECT_NE(::access(keyPath.c_str(), F_OK), 0);

  Bytes secret = text("top secret value");
  auto blob = sealer->seal(secret, kContext);
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  EXPECT_EQ(modeOf(keyPath), 0600u);
  EXPECT_EQ(testing::readFileOr(keyPath).size(), 32u);
  // One format byte, the nonce, the ciphertext and the tag: for this 16-byte secret 1 + 24 + 16 +
  // 16 = 57.
  EXPECT_EQ(blob->size(), 1 + 24 + secret.size() + 16);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end());
  EXPECT_NE(*blob, *sealer->seal(secret, kContext));  // fresh nonce

  // A second sealer on the same path has no state from the first, so this shows that the key on
  // disk is enough to open the blob.
  auto opened = machineSealer(keyPath)->unseal(*blob, kContext);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, secret);
  // An empty secret is valid: it opens to empty bytes, not to an error.
  EXPECT_EQ(*sealer->unseal(*sealer->seal({}, kContext), kContext), Bytes{});
}

TEST(MachineSealer, RefusesWhatItDidNotSeal) {
  testing::TempDir dir;
  auto sealer = machineSealer(dir.file("a.key"));
  auto other = machineSealer(dir.file("b.key"));
  auto sealed = sealer->seal(text("value"), kContext);
  ASSERT_TRUE(sealed.ok());
  const Bytes blob = *sealed;
  ASSERT_EQ(blob.size(), 1 + 24 + 5 + 16u);
  ASSERT_TRUE(other->seal(text("x"), kContext).ok());  // creates b.key

  const std::string doesNotOpen =
      "sealed data does not open (damaged, or sealed under another machine key)";
  struct Case {
    const char* what;
    // A reference, so the sealers must outlive the table.
    const Sealer& by;
    Bytes blob;
    Bytes context;
    std::string want;
  };
  Bytes flipped = blob;
  flipped[10] ^= 1;
  // The blob has 46 bytes: format at 0, nonce at 1 to 24, ciphertext at 25 to 29, tag at 30 to 45.
  // Index 10 therefore hits the nonce and index 45 the last tag byte.
  Bytes lastFlipped = blob;
  lastFlipped[45] ^= 0x80;
  Bytes format = blob;
  format[0] = 2;
  // A wrong key, a wrong context and damage share one message because a failed tag cannot tell
  // them apart. The short row has 40 bytes, one less than the minimum of 41. An empty blob has no
  // format byte, so it counts as an unknown format and not as too short.
  const Case cases[] = {
      {"another key", *other, blob, kContext, doesNotOpen},
      {"another context", *sealer, blob, text("cty"), doesNotOpen},
      {"no context", *sealer, blob, {}, doesNotOpen},
      {"nonce byte changed", *sealer, flipped, kContext, doesNotOpen},
      {"tag byte changed", *sealer, lastFlipped, kContext, doesNotOpen},
      {"truncated", *sealer, Bytes(blob.begin(), blob.end() - 1), kContext, doesNotOpen},
      {"shorter than nonce and tag", *sealer, Bytes(blob.begin(), blob.begin() + 40), kContext,
       "sealed data too short"},
      {"unknown format", *sealer, format, kContext, "unknown sealed format"},
      {"empty", *sealer, {}, kContext, "unknown sealed format"},
  };
  for (const auto& c : cases) {
    auto r = c.by.unseal(c.blob, c.context);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
  }
}

// A key file that others could have read or changed, or that is damaged, is
// refused and left as it is (never replaced by a fresh key).
TEST(MachineSealer, RefusesAnUnsafeOrDamagedKeyFile) {
  testing::TempDir dir;
  std::string keyPath = dir.file("machine.key");
  auto sealer = machineSealer(keyPath);
  // This first seal creates the key file; its content is saved below and put back before each row.
  Bytes blob = sealer->seal(text("value"), kContext).value();
  std::string key = testing::readFileOr(keyPath);

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string want;  // end of the error text
    // Giving a file to another user needs root, so such a row is skipped for other users.
    bool rootOnly;
  };
  const Case cases[] = {
      {"readable by others", [&] { ::chmod(keyPath.c_str(), 0604); },
       "open to group or others (mode 0604)", false},
      {"group writable", [&] { ::chmod(keyPath.c_str(), 0620); },
       "open to group or others (mode 0620)", false},
      {"short", [&] { testing::writeFileOrDie(keyPath, key.substr(0, 31)); },
       "damaged (31 bytes, want 32)", false},
      {"empty", [&] { testing::writeFileOrDie(keyPath, ""); }, "damaged (0 bytes, want 32)", false},
      {"owned by another user", [&] { ASSERT_EQ(::chown(keyPath.c_str(), 65534, 65534), 0); },
       "owned by uid 65534", true},
      {"symbolic link",
       [&] {
         // The link's target holds the right key with the right mode, so the link itself is the
         // only ground for refusal.
         std::string real = dir.file("real.key");
         testing::writeFileOrDie(real, key);
         ::chmod(real.c_str(), 0600);
         ::unlink(keyPath.c_str());
         ASSERT_EQ(::symlink(real.c_str(), keyPath.c_str()), 0);
       },
       "Too many levels of symbolic links", false},
  };
  for (const auto& c : cases) {
    if (c.rootOnly && ::geteuid() != 0) continue;
    ::unlink(keyPath.c_str());
    // The old path is unlinked first, so this makes a new regular file instead of writing through
    // a link left by a row. The unseal below then proves the key good before it is damaged.
    testing::writeFileOrDie(keyPath, key);
    ::chmod(keyPath.c_str(), 0600);
    ASSERT_TRUE(sealer->unseal(blob, kContext).ok()) << c.what;
    c.damage();
    std::string before = testing::readFileOr(keyPath);
    // Sealing is tried as well because it is the operation that may create a key, and it must not
    // do so over a bad one.
    for (bool sealing : {false, true}) {
      auto err = sealing ? sealer->seal(text("x"), kContext).error()
                         : sealer->unseal(blob, kContext).error();
      EXPECT_EQ(err.text(), "machine key " + keyPath + ": " + c.want)
          << c.what << (sealing ? " (seal)" : " (unseal)");
    }
    EXPECT_EQ(testing::readFileOr(keyPath), before) << c.what;
  }
}

// Each thread has its own sealer, so they can agree only through the file. A thread that sealed
// under a key that lost the race would leave a blob that fails to open below.
TEST(MachineSealer, ConcurrentFirstSealsAgreeOnOneKey) {
  testing::TempDir dir;
  std::string keyPath = dir.file("machine.key");
  constexpr int kThreads = 8;
  // Each thread writes its own slot, so no lock is needed. A failed seal leaves its slot empty,
  // and an empty blob does not open.
  std::vector<Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = machineSealer(keyPath)->seal(text("v"), kContext);
      if (r.ok()) blobs[static_cast<size_t>(i)] = *r;
    });
  }
  for (auto& t : threads) t.join();
  auto sealer = machineSealer(keyPath);
  for (const auto& b : blobs) {
    auto r = sealer->unseal(b, kContext);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // No temporary files left beside the key.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(MachineSealer, KeyPathFromEnvironment) {
  ::setenv("PELLUX_MACHINE_KEY", "/tmp/some.key", 1);
  EXPECT_EQ(machineKeyPath(), "/tmp/some.key");
  ::unsetenv("PELLUX_MACHINE_KEY");
  EXPECT_EQ(machineKeyPath(), kDefaultMachineKeyPath);
}

}  // namespace
}  // namespace pellux::platform
