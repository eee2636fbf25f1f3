// Files of the data directory against links and foreign owners planted in
// it: nothing outside the directory is ever written, truncated, chmodded or
// chowned, whichever entry the link takes the place of.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/testing.h"

namespace pellux::platform {
namespace {

namespace fs = std::filesystem;
using pellux::testing::readFileOr;
using pellux::testing::TempDir;
using pellux::testing::writeFileOrDie;

// A file outside the data directory that every attack aims at.
struct Decoy {
  // The decoys sit beside the data directory, one for links in place of files and one for links in
  // place of directories. Their modes are set explicitly because the umask affects newly created
  // entries and expectUntouched compares exact values.
  explicit Decoy(const TempDir& t) : path(t.file("decoy")), dir(t.file("decoydir")) {
    writeFileOrDie(path, "decoy content");
    ::chmod(path.c_str(), 0644);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
  }
  // A write or truncation through a link shows in the content, a chmod in the modes, and a file
  // created through a linked directory in that directory no longer being empty.
  void expectUntouched() const {
    EXPECT_EQ(readFileOr(path), "decoy content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_empty(dir));
  }
  std::string path, dir;
};

TEST(DataFiles, LinksPlantedInTheDirectoryNeverRedirectAWrite) {
  // plant puts the link into an otherwise empty data directory, then act runs the operation under
  // test on it.
  struct Case {
    const char* name;
    std::function<void(const std::string& data, const Decoy&)> plant;
    std::function<Result<void>(const std::string& data)> act;
    bool succeeds;  // the operation still does its job (the link is replaced, not followed)
  };
  // writeFileAtomic may succeed because rename replaces the directory entry and never follows a
  // link there. writeFile has to refuse instead. A hard link needs a check of its own, since it is
  // an ordinary name for the same inode and refusing symbolic links does not notice it.
  const std::vector<Case> cases = {
      {"temporary file is a link",
       [](const std::string& d, const Decoy& x) {
         fs::create_symlink(x.path, d + "/state.json.tmp");
       },
       [](const std::string& d) { return writeFileAtomic(d + "/state.json", "{}", 0600); }, true},
      {"temporary file is a dangling link",
       [](const std::string& d, const Decoy& x) {
         // The target does not exist yet, so a create that follows the link would leave a new file
         // in the decoy directory.
         fs::create_symlink(x.dir + "/new", d + "/state.json.tmp");
       },
       [](const std::string& d) { return writeFileAtomic(d + "/state.json", "{}", 0600); }, true},
      {"target is a link (replaced by the rename)",
       [](const std::string& d, const Decoy& x) { fs::create_symlink(x.path, d + "/state.json"); },
       [](const std::string& d) { return writeFileAtomic(d + "/state.json", "{}", 0600); }, true},
      {"token file is a link",
       [](const std::string& d, const Decoy& x) { fs::create_symlink(x.path, d + "/ui.token"); },
       [](const std::string& d) { return writeFile(d + "/ui.token", "tok", 0600); }, false},
      {"token file is a hard link",
       [](const std::string& d, const Decoy& x) { fs::create_hard_link(x.path, d + "/ui.token"); },
       [](const std::string& d) { return writeFile(d + "/ui.token", "tok", 0600); }, false},
      {"shared file is a link",
       [](const std::string& d, const Decoy& x) { fs::create_symlink(x.path, d + "/ui.token"); },
       [](const std::string& d) { return protectSharedFile(d + "/ui.token", "daemon"); }, false},
      {"secrets directory is a link",
       [](const std::string& d, const Decoy& x) { fs::create_symlink(x.dir, d + "/secrets"); },
       [](const std::string& d) { return makePrivateDir(d + "/secrets"); }, false},
      {"secret written through a linked directory",
       [](const std::string& d, const Decoy& x) { fs::create_symlink(x.dir, d + "/secrets"); },
       [](const std::string& d) { return writeFileAtomic(d + "/secrets/a.bin", "s", 0600); },
       false},
      {"read through a link",
       [](const std::string& d, const Decoy& x) { fs::create_symlink(x.path, d + "/state.json"); },
       [](const std::string& d) {
         // Adapts the read to Result<void>: only whether it was refused matters here, not the
         // content or the reason.
         return readFile(d + "/state.json").ok() ? Result<void>() : Error("refused");
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a directory of its own, so a link left by one cannot affect the next.
    TempDir t;
    Decoy decoy(t);
    std::string data = t.file("data");
    fs::create_directory(data);
    tc.plant(data, decoy);
    auto r = tc.act(data);
    EXPECT_EQ(r.ok(), tc.succeeds) << (r.ok() ? "" : r.error().text());
    // Checked after refusals too, because an operation could truncate or chmod the target first
    // and report an error afterwards.
    decoy.expectUntouched();
  }
}

TEST(DataFiles, AtomicWriteReplacesAStaleTemporaryAndSetsTheMode) {
  TempDir t;
  // The leftover is longer than the new content and has a looser mode. Reusing it would keep 0666,
  // since the mode given to open counts only when the file is created.
  writeFileOrDie(t.file("f.tmp"), "half written by a crashed save");
  ::chmod(t.file("f.tmp").c_str(), 0666);
  ASSERT_TRUE(writeFileAtomic(t.file("f"), "new", 0600).ok());
  EXPECT_EQ(readFileOr(t.file("f")), "new");
  // The temporary name disappears because the rename moves it onto the target.
  EXPECT_FALSE(fs::exists(t.file("f.tmp")));
  struct stat st {};
  ASSERT_EQ(::stat(t.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DataFiles, StartResetsTheWholeTreeAndRefusesLinksAnywhereInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  TempDir t;
  std::string data = t.file("data");
  // A directory another user made and left open.
  fs::create_directories(data + "/secrets/old");
  writeFileOrDie(data + "/secrets/device-secret.bin", "x");
  writeFileOrDie(data + "/state.json", "{}");
  for (const auto& p : {data, data + "/secrets", data + "/secrets/old"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(p.c_str(), 0777);
  }
  // Files start at 0666 and directories at 0777, so both the mode and the owner have to change for
  // the checks below to pass.
  for (const auto& p : {data + "/secrets/device-secret.bin", data + "/state.json"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(p.c_str(), 0666);
  }
  // An unknown group is no error: the call succeeds and the tree stays closed to everyone but its
  // owner.
  ASSERT_TRUE(protectDataDir(data, "no-such-group-here").ok());
  // secrets/old and the secret lie below the first level, so the reset has to walk the tree and
  // tell directories (0700) from files (0600).
  for (const auto& [p, mode] :
       std::vector<std::pair<std::string, unsigned>>{{data, 0700},
                                                     {data + "/secrets", 0700},
                                                     {data + "/secrets/old", 0700},
                                                     {data + "/secrets/device-secret.bin", 0600},
                                                     {data + "/state.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }

  // A link anywhere, or the directory itself a link: refused, naming it.
  struct Case {
    const char* where;
    const char* expect;
  };
  // The links take the place of an existing file, of a new entry two levels down and of a new
  // entry at the top.
  for (const Case& tc :
       {Case{"secrets/device-secret.bin", "secrets/device-secret.bin: refused: a symbolic link"},
        Case{"secrets/old/x", "secrets/old/x: refused: a symbolic link"},
        Case{"ui.token", "ui.token: refused: a symbolic link"}}) {
    SCOPED_TRACE(tc.where);
    Decoy decoy(t);
    std::string at = data + "/" + tc.where;
    // Removing a missing path is no error, so this step serves both the existing secret and the
    // two names that are not there yet.
    fs::remove(at);
    fs::create_symlink(decoy.path, at);
    auto r = protectDataDir(data, "no-such-group-here");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(tc.expect), std::string::npos) << r.error().text();
    decoy.expectUntouched();
    // Removes the link and not its target. The next case must be refused for its own link, not for
    // one left over from here.
    fs::remove(at);
    fs::remove_all(decoy.dir);
    fs::remove(decoy.path);
  }
  Decoy decoy(t);
  std::string linked = t.file("linked-data");
  // Now the starting point itself is a link to a directory. Following it would change the decoy
  // directory from 0755 to 0700, which expectUntouched would report.
  fs::create_symlink(decoy.dir, linked);
  auto r = protectDataDir(linked, "no-such-group-here");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), linked + ": refused: a symbolic link where a directory must be");
  decoy.expectUntouched();
}

}  // namespace
}  // namespace pellux::platform
