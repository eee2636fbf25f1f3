/*
 * Exercises the store of sealed secrets against real files in a temporary directory: writing,
 * reading and deleting a secret, turning its name into a file name, and refusing blobs that do not
 * unseal. The fixture joins a sealer, whose key file lies in that directory, with a store built on
 * it; the tests act through the store or through getOrMake and then look at the files. Where a
 * second machine key is needed, a test builds another sealer and another store over the same
 * directory. The last test starts the core itself on such a store and checks the error it stops
 * with.
 */
#include "core/host/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/host/core.h"
#include "core/host/identity.h"
#include "support/testing.h"

namespace pellux::core {
namespace {

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Drops the file type bits, so a regular file with st_mode 0100600 gives 0600. The struct starts
// zeroed to give a failed stat a plain 0 instead of garbage.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The order of the members matters: the directory must exist before the sealer gets its key path,
// and the store is built on the sealer. Destruction runs the other way round.
class SecretsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<platform::Sealer> sealer = platform::machineSealer(dir.file("machine.key"));
  sealedSecrets secrets{dir.path(), *sealer};
};

TEST_F(SecretsTest, SetGetDeleteAndTheFilesOnDisk) {
  auto missing = secrets.Get("device-secret");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kNoSuchSecret));
  EXPECT_EQ(missing.error().text(), "no such secret");

  Bytes value = text("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(secrets.Set("device-secret", value).ok());
  std::string path = dir.file("secrets/device-secret.bin");
  EXPECT_EQ(secrets.pathOf("device-secret"), path);
  EXPECT_EQ(modeOf(dir.file("secrets")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::string blob = testing::readFileOr(path);
  EXPECT_EQ(blob.find("0123456789abcdef"), std::string::npos);  // sealed, not clear
  EXPECT_EQ(*secrets.Get("device-secret"), value);

  // Replacing goes through the .tmp sibling; a stale one does not matter.
  testing::writeFileOrDie(path + ".tmp", "leftover of a crash");
  ASSERT_TRUE(secrets.Set("device-secret", text("second")).ok());
  EXPECT_EQ(*secrets.Get("device-secret"), text("second"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Empty bytes delete; deleting what is missing is no error.
  ASSERT_TRUE(secrets.Set("device-secret", {}).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(secrets.Get("device-secret").error().is(kNoSuchSecret));
  EXPECT_TRUE(secrets.Set("device-secret", {}).ok());
}

TEST(SecretFileName, KeepsLettersDigitsDashUnderscore) {
  // Characters other than ASCII letters, digits, dash and underscore turn into one underscore
  // each, so the result has no path separators. "../../" is six such characters and gives six
  // underscores before "etc".
  const std::pair<std::string, std::string> cases[] = {
      // name                 file
      {"device-secret", "device-secret.bin"},
      {"wg_psk-2", "wg_psk-2.bin"},
      {"a/b\\c", "a_b_c.bin"},
      {"../../etc/passwd", "______etc_passwd.bin"},
      {"with space.dot", "with_space_dot.bin"},
      {"ключ", "____.bin"},  // one underscore per character, not per byte
      {"", ".bin"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(secretFileName(name), file) << name;
}

// Blobs the store cannot open are errors and stay on disk untouched.
TEST_F(SecretsTest, UnopenableSecretsAreErrorsNeverReplaced) {
  ASSERT_TRUE(secrets.Set("device-secret", Bytes(32, 1)).ok());
  std::string path = secrets.pathOf("device-secret");
  std::string good = testing::readFileOr(path);

  auto otherSealer = platform::machineSealer(dir.file("other.key"));
  // Both stores share the directory and so the same secret file; only the key differs.
  sealedSecrets otherKey(dir.path(), *otherSealer);
  std::string damaged = good;
  // One flipped bit keeps the length, so the failure has to come from the content.
  damaged[30] ^= 1;

  struct Case {
    const char* what;
    Secrets& store;
    std::string content;
  };
  const Case cases[] = {
      {"sealed under another machine key", otherKey, good},
      {"damaged blob", secrets, damaged},
      {"empty file", secrets, ""},
  };
  for (const auto& c : cases) {
    // Writes past the store, straight to its file. The content is compared again after the failed
    // call, because a getOrMake that answered with a fresh secret would destroy the old one for
    // good.
    testing::writeFileOrDie(path, c.content);
    auto got = getOrMake(c.store, "device-secret", 32);
    ASSERT_FALSE(got.ok()) << c.what;
    // rfind with start position 0 can match only at the very beginning, which makes it a prefix
    // test.
    EXPECT_EQ(got.error().text().rfind("unseal secret device-secret: ", 0), 0u)
        << c.what << ": " << got.error().text();
    EXPECT_EQ(testing::readFileOr(path), c.content) << c.what;
  }

  // Read errors other than "missing" are not "no such secret" either.
  std::filesystem::remove(path);
  // A directory in place of the file fails the read even for root, whom file permissions would not
  // stop.
  std::filesystem::create_directory(path);
  auto unreadable = getOrMake(secrets, "device-secret", 32);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().text(),
            "read secret device-secret: " + path + ": refused: not a regular file");
}

TEST_F(SecretsTest, GetOrMakeKeepsRightLengthReplacesWrongLength) {
  auto made = getOrMake(secrets, "device-secret", 32);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(*getOrMake(secrets, "device-secret", 32), *made);
  EXPECT_EQ(*secrets.Get("device-secret"), *made);

  // A secret that opens but has 16 bytes instead of 32 is replaced, unlike a blob that does not
  // open.
  Bytes old(16, 7);
  ASSERT_TRUE(secrets.Set("device-secret", old).ok());
  auto grown = getOrMake(secrets, "device-secret", 32);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown->size(), 32u);
  // The new secret is made afresh; padding the old 16 bytes up to 32 would fail here.
  EXPECT_NE(Bytes(grown->begin(), grown->begin() + 16), old);
  EXPECT_EQ(*secrets.Get("device-secret"), *grown);
}

TEST_F(SecretsTest, InstallIdIsStableLowerHex) {
  auto id = installID(secrets);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  EXPECT_EQ(*installID(secrets), *id);
  // The id is the hex form of the stored bytes: 16 bytes give 32 characters.
  EXPECT_EQ(hexEncode(*secrets.Get("install-id")), *id);
}

TEST(HardwareId, TrimsLowerCasesAndNeedsMoreThan7Characters) {
  // Trimming comes before the length check: "  1234567  \n" has 12 characters, but the 7 left are
  // too few, while 12345678 just passes.
  const std::pair<std::string, std::string> cases[] = {
      // raw identifier                           result (or error text)
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", "linux:3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {" \t12345678 \r\n", "linux:12345678"},
      {"1234567", "no machine id"},
      {"  1234567  \n", "no machine id"},
      {"", "no machine id"},
      {" \n", "no machine id"},
  };
  for (const auto& [raw, want] : cases) {
    auto r = hardwareIDFrom("linux:", raw);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), want) << raw;
  }
  std::string machine = testing::readFileOr("/etc/machine-id");
  // Skipped on hosts without a usable machine id. More than 8 characters, a final newline
  // included, leaves at least 8 for the id.
  if (machine.size() > 8) {
    EXPECT_EQ(*hardwareID(), "linux:" + machine.substr(0, machine.find('\n')));
  }
}

// The core does not start when its device secret does not open (for
// example after the machine key changed): it never makes a new one.
// The data directory is fixed at its first use in the process: no other
// test of this binary may use it.
TEST(RunCore, StopsWhenTheDeviceSecretDoesNotOpen) {
  testing::TempDir dir;
  ASSERT_EQ(::setenv("PELLUX_DATA_DIR", dir.path().c_str(), 1), 0);
  auto first = platform::machineSealer(dir.file("first.key"));
  sealedSecrets before(dir.path(), *first);
  ASSERT_TRUE(getOrMake(before, "device-secret", 32).ok());
  std::string blob = testing::readFileOr(before.pathOf("device-secret"));

  // The machine key is gone: nothing opens, and no key is made to replace it.
  auto second = platform::machineSealer(dir.file("second.key"));
  sealedSecrets after(dir.path(), *second);
  auto r = runCore(Context::background(), after);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "key store: unseal secret device-secret: machine key " +
                                  dir.file("second.key") + ": No such file or directory");
  // Unsealing must not create a key file: a new key could not open the old blob and would hide the
  // real cause, the missing key.
  EXPECT_FALSE(std::filesystem::exists(dir.file("second.key")));

  // Another machine key.
  ASSERT_TRUE(second->seal(text("x"), {}).ok());
  // The seal call above did create second.key, so now a key exists that does not fit the blob, and
  // the error changes from a missing file to data that does not open.
  r = runCore(Context::background(), after);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "key store: unseal secret device-secret: sealed data does not open (damaged, or "
            "sealed under another machine key)");
  // Neither failed start touched the blob, so it still opens with the first key.
  EXPECT_EQ(testing::readFileOr(before.pathOf("device-secret")), blob);
}

}  // namespace
}  // namespace pellux::core
