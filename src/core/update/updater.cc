// The update check, the view, and the download with its verification.
#include "core/update/updater.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "core/engine/coded_errors.h"

namespace pellux::core {

const ErrorTag kBadFile{"bad_file"};

namespace {

// The tag is what makes download() give up without another try. The text repeats its name, as in
// "bad_file: HTTP 404".
Error badFile(std::string detail) {
  return Error(kBadFile, fmt::format("{}: {}", kBadFile.name, detail));
}

// SHA-256 over pieces, as lower-case hex at the end.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  void add(ByteView data) { EVP_DigestUpdate(md_.get(), data.data(), data.size()); }
  // Finishing the digest ends the context, so this is called once, after the last add(). fetch()
  // asks for it when the byte count already fits.
  std::string hex() {
    uint8_t digest[32];
    unsigned len = sizeof digest;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    return hexEncode(ByteView(digest, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

// Takes the installer's body into the ".part" file, the hash and the
// progress counter at once, reading at most one byte more than signed.
class InstallerSink final : public BodySink {
 public:
  // Keeps references to `dir` and `m`, so both must outlive the sink, which lasts for one fetch().
  InstallerSink(const platform::PrivateDir& dir, std::string part, const updateInfo& m,
                std::function<void(int64_t)> progress)
      : dir_(dir), part_(std::move(part)), m_(m), progress_(std::move(progress)) {}

  bool head(long status, int64_t length) override {
    status_ = status;
    offered_ = length;
    // Refused before the part file is created, so a wrong status or length writes nothing to disk.
    // A negative length means none was announced; the bytes counted in chunk() then decide.
    if (status != 200 || (length >= 0 && length != m_.Size)) return false;
    auto f = dir_.create(part_);
    if (!f.ok()) {
      error_ = f.error();
      return false;
    }
    file_ = std::move(*f);
    return true;
  }

  bool chunk(std::span<const uint8_t> data) override {
    // With 1000 bytes signed the limit is 1001. At 990 received, a piece of 64 is cut to 11, the
    // count reaches 1001 and the result is false. The one extra byte tells an overlong body from
    // an exact one, and as received_ never passes the limit, the subtraction cannot wrap.
    auto limit = static_cast<uint64_t>(m_.Size) + 1;
    size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), limit - received_));
    ByteView piece = data.first(take);
    if (auto w = file_.write(piece); !w.ok()) {
      error_ = Error::wrap("write " + dir_.file(part_), w.error());
      return false;
    }
    hash_.add(piece);
    received_ += take;
    progress_(static_cast<int64_t>(received_));
    return received_ < limit;
  }

  long status() const { return status_; }
  int64_t offered() const { return offered_; }
  uint64_t received() const { return received_; }
  const std::optional<Error>& error() const { return error_; }
  platform::OpenFile& file() { return file_; }
  std::string digest() { return hash_.hex(); }

 private:
  const platform::PrivateDir& dir_;
  const std::string part_;
  const updateInfo& m_;
  std::function<void(int64_t)> progress_;
  long status_ = 0;
  int64_t offered_ = -1;
  uint64_t received_ = 0;
  std::optional<Error> error_;
  platform::OpenFile file_;
  Sha256 hash_;
};

}  // namespace

// Compares the size first, which spares hashing a file that cannot match, then hashes in 64 KiB
// pieces up to the end of the file. The caller gets the very handle that was hashed, so it need
// not open the name a second time.
Result<platform::OpenFile> verifyFile(const platform::PrivateDir& dir, const std::string& name,
                                      const updateInfo& m) {
  auto opened = dir.openRead(name);
  if (!opened.ok()) return opened.error();
  if (opened->size != static_cast<uint64_t>(m.Size)) {
    return badFile(fmt::format("{} has {} bytes, {} signed", name, opened->size, m.Size));
  }
  Sha256 hash;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t off = 0;;) {
    auto n = opened->file.readAt(off, buf);
    if (!n.ok()) return Error::wrap(dir.file(name), n.error());
    if (*n == 0) break;
    hash.add(ByteView(buf.data(), *n));
    off += *n;
  }
  // Plain text comparison: a digest in upper-case hex would count as different.
  if (hash.hex() != m.SHA256) return badFile(name + ": sha256 differs");
  return std::move(opened->file);
}

updater::updater(Ring& log, platform::Sessions& sessions, UpdaterOptions options)
    : log_(log), sessions_(sessions), o_(std::move(options)), dir_(o_.dataDir + "/" + kUpdatesDir) {
  // Each fetch derives its timeout from this context, so ending it also ends a transfer or a retry
  // pause. CheckUpdate() runs on its caller's context instead.
  std::tie(life_, endLife_) = Context::withCancel(Context::background());
}

updater::~updater() {
  // Cancelled before the join; the other way round, the join could wait for a whole download
  // attempt. The tasks use `this`, so none may outlive the object.
  endLife_();
  tasks_.join();
}

UpdateView updater::view() const {
  std::lock_guard lock(mu_);
  UpdateView v;
  v.State = f_.state;
  v.Done = f_.done;
  v.ErrorCode = f_.errCode;
  v.Error = f_.errText;
  if (f_.info && !f_.appVer.empty()) {
    const updateInfo& m = *f_.info;
    v.Available = versionLess(f_.appVer, m.Latest);
    v.Latest = m.Latest;
    // With UI version 1.9, minimum 1.10 and latest 1.12, the update is both available and
    // mandatory. Requiring Available keeps a minimum above the latest version from forcing an
    // update that is not there.
    v.Mandatory = v.Available && versionLess(f_.appVer, m.Min);
    v.Notes = m.Notes;
    v.URL = m.URL;
    v.Auto = v.Available && autoAllowed(m);
    v.Size = m.Size;
  }
  return v;
}

// `change` runs under mu_, which is not recursive, so it must not call view() or updSet() itself.
void updater::updSet(const std::function<void(Fields&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(f_);
  }
  o_.changed();
}

void updater::updFail(const Error& coded) {
  log_.Add("update: {}", coded.code());
  updSet([&coded](Fields& f) {
    f.state = "error";
    f.errCode = coded.code();
    f.errText = coded.userText();
  });
}

// Each failure returns before setUpdate(), so the manifest of an earlier check stays in force. A
// valid answer without an update does reach it and clears that manifest.
Result<void> updater::CheckUpdate(const Context& ctx, const std::string& version) {
  if (!validVersion(version)) return codedError(Failure::BadVersion);
  OrderedJson args = OrderedJson::object();
  args["version"] = version;
  auto answer = o_.checkVersion(ctx, args);
  if (!answer.ok()) return codedError(Failure::NoNetwork, answer.error());
  if (!answer->OK) return backendError(answer->Error, answer->Message);
  auto m = openUpdate(answer->Data.value_or(""), o_.signingKey);
  if (!m.ok()) {
    log_.Add("update: {}", m.error().text());
    return codedError(Failure::BadAnswer, m.error());
  }
  setUpdate(version, std::move(*m));
  return {};
}

void updater::setUpdate(const std::string& version, std::optional<updateInfo> info) {
  {
    std::lock_guard lock(mu_);
    // Digest and latest version identify an offer. A repeated check with the same two keeps a
    // "ready" state and its file, even if the notes changed. When both sides hold a value or
    // neither does, the second half may read f_.info because `info` is tested first.
    bool changed = f_.info.has_value() != info.has_value() ||
                   (info && (f_.info->SHA256 != info->SHA256 || f_.info->Latest != info->Latest));
    // The failure of the last installation stays visible until an update
    // is offered again.
    bool keepError = !info && f_.state == "error" && f_.errCode == "update_not_applied";
    f_.appVer = version;
    f_.info = std::move(info);
    // A running download or installation keeps its state here; it works on its own copy of the
    // manifest and sets the outcome itself.
    if (changed && !keepError && f_.state != "downloading" && f_.state != "installing") {
      f_.state.clear();
      f_.done = 0;
      f_.errCode.clear();
      f_.errText.clear();
      f_.file.clear();
    }
  }
  o_.changed();
}

Result<void> updater::DownloadUpdate() {
  std::optional<updateInfo> m;
  {
    std::lock_guard lock(mu_);
    if (f_.state == "downloading" || f_.state == "installing") return {};
    if (!f_.info || f_.appVer.empty() || !versionLess(f_.appVer, f_.info->Latest)) {
      return codedError(Failure::NoUpdate);
    }
    if (!autoAllowed(*f_.info)) return codedError(Failure::ManualOnly);
    // Copied under the lock, so a check that replaces f_.info meanwhile cannot change what this
    // download is compared with.
    m = f_.info;
    // Marked while the lock is held, so that a second request sees it.
    f_.state = "downloading";
    f_.done = 0;
    f_.errCode.clear();
    f_.errText.clear();
    f_.file.clear();
  }
  o_.changed();
  tasks_.spawn([this, m = std::move(*m)] { download(m); });
  return {};
}

void updater::download(updateInfo m) {
  auto dir = platform::PrivateDir::open(dir_);
  if (!dir.ok()) {
    log_.Add("update dir: {}", dir.error().text());
    updFail(codedError(Failure::InstallFailed, dir.error()));
    return;
  }
  const std::string name = installerName(m);
  // A matching installer from an earlier run is used without a transfer. Any failure here, a
  // missing file included, leads to fetching it.
  if (!verifyFile(*dir, name, m).ok()) {
    std::optional<Error> last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto fetched = fetch(*dir, name, m);
      if (fetched.ok()) {
        last.reset();
        break;
      }
      last = fetched.error();
      // A bad file would come out the same again, so it ends the loop. Other errors pause for
      // attempt times retryUnit: 2, 4 and 6 seconds by default, the last one before the failure is
      // reported.
      if (last->is(kBadFile) || life_->done()) break;
      log_.Add("update download: {}", last->text());
      if (life_->waitFor(o_.retryUnit * attempt)) break;
    }
    // Tested before `last`, so that a cancelled transfer is not shown as a network failure.
    if (life_->done()) return;  // the core is stopping
    if (last) {
      updFail(last->is(kBadFile) ? codedError(Failure::BadFile, *last)
                                 : codedError(Failure::NoNetwork, *last));
      return;
    }
    log_.Add("update {} downloaded", m.Latest);
  }
  updSet([&](Fields& f) {
    f.state = "ready";
    // Progress reports are throttled and may have skipped the final count, so the full size is set
    // here.
    f.done = m.Size;
    f.file = dir->file(name);
  });
}

Result<void> updater::fetch(const platform::PrivateDir& dir, const std::string& name,
                            const updateInfo& m) {
  const std::string part = name + ".part";
  // Every attempt starts from byte 0 with a new hash, so a leftover part is of no use.
  PELLUX_TRY(dir.remove(part));
  auto [ctx, release] = Context::withTimeout(life_, o_.fetchLimit);
  // Releases the timeout context on every way out, early returns included.
  struct Release {
    CancelFunc fn;
    ~Release() { fn(); }
  } releaseAtEnd{release};

  SteadyTime lastReport{};
  bool reported = false;
  InstallerSink sink(dir, part, m, [&](int64_t total) {
    SteadyTime now = SteadyClock::now();
    // The first report passes at once; later ones within progressEvery of the last are dropped, so
    // that small pieces do not each cause a status change.
    if (reported && now - lastReport <= o_.progressEvery) return;
    reported = true;
    lastReport = now;
    updSet([total](Fields& f) { f.done = total; });
  });
  HttpsRequest request;
  request.url = m.URL;
  request.sink = &sink;
  auto response = httpsExchange(*ctx, o_.client(), request);
  // The handle is let go before the part is removed. A failed removal is ignored in favour of the
  // error that led here.
  auto discard = [&](Error err) -> Error {
    sink.file() = platform::OpenFile();
    (void)dir.remove(part);
    return err;
  };
  if (!response.ok()) return discard(response.error());
  if (sink.error()) return discard(*sink.error());
  // A 404 is tagged and final, while a 503, say, stays untagged and is tried again.
  if (sink.status() == 404) return discard(badFile("HTTP 404"));
  if (sink.status() != 200) return discard(Error(fmt::format("HTTP {}", sink.status())));
  if (sink.offered() >= 0 && sink.offered() != m.Size) {
    return discard(badFile(fmt::format("{} bytes offered, {} signed", sink.offered(), m.Size)));
  }
  // The count is compared first: a short or overlong body fails without its digest being computed.
  if (sink.received() != static_cast<uint64_t>(m.Size) || sink.digest() != m.SHA256) {
    return discard(badFile(fmt::format("{} bytes, sha256 differs or size", sink.received())));
  }
  // Verified: kept, and runnable by its owner (root) alone.
  auto kept = sink.file().setMode(0700);
  // Mode and contents are settled under the part name, and the rename comes last, so the final
  // name never stands for a half-written download.
  if (kept.ok()) kept = sink.file().syncAndClose();
  if (!kept.ok()) return discard(Error::wrap(dir.file(part), kept.error()));
  PELLUX_TRY(dir.remove(name));
  return dir.rename(part, name);
}

}  // namespace pellux::core
