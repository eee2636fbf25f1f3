#include "wgcore/obfs/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace pellux::wgcore::obfs {

namespace {

// Indexed by mode number, so the order must follow the kMode constants; ModeName and
// applyModeTable both read it that way.
constexpr const char* kModeNames[kModeCount] = {"quic_main", "quic_v2", "legacy", "stun"};

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // std::from_chars accepts a leading "-" but not "+", so one plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in ec, trailing text in end: "12a" parses 12 but stops at the "a" and is
  // refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool inRange(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}
// Also demands the right order: {10, 6} fails for 4 to 20 although both numbers lie inside. A
// single value is checked by passing it twice.
bool pairIn(const IntPair& p, int lo, int hi) {
  return lo <= p.Lo && p.Lo <= p.Hi && p.Hi <= hi;
}
bool knownVersion(uint32_t v) {
  return v == kVersion1 || v == kVersion2 || v == kVersionDraft29;
}

// Name, family and version of a mode number, as the mode table gives them.
void applyModeTable(int mode, Profile& p) {
  // The index is not checked here; callers pass a kMode constant or a number already held against
  // kModeCount.
  p.Name = kModeNames[mode];
  switch (mode) {
    case kModeQuicMain:
    case kModeQuicV2:
      p.Mode = Mode::QUIC;
      // A configured version is kept in both modes; only 0, meaning unset, becomes kVersion1.
      if (p.Version == 0) p.Version = kVersion1;
      break;
    case kModeLegacy:
      p.Mode = Mode::QUIC;
      // Unlike the two modes above, this replaces whatever version was configured.
      p.Version = kVersionDraft29;
      break;
    default:
      // The version is left alone and may stay 0; Defaults then gives it a value that CheckProfile
      // accepts.
      p.Mode = Mode::STUN;
      break;
  }
}

}  // namespace

const char* ToString(Mode m) {
  switch (m) {
    case Mode::QUIC:
      return "quic";
    case Mode::STUN:
      return "stun";
  }
  // Reached for a value outside the enumerators, such as the 0 that Defaults treats as unset.
  return "unknown";
}

const char* ModeName(int mode) {
  return mode >= 0 && mode < kModeCount ? kModeNames[mode] : nullptr;
}

Result<int> ModeID(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Numbers are tried first, so numeric text outside the mode range is refused here and never
  // compared with the names.
  if (auto n = parseDecimal(t)) {
    if (*n >= 0 && *n < kModeCount) return static_cast<int>(*n);
    return Error(fmt::format("obfs: unknown mode {}", *n));
  }
  std::string lower(t);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "main" || lower == "quic" || lower == "quic_main") return kModeQuicMain;
  if (lower == "v2" || lower == "quic_v2") return kModeQuicV2;
  if (lower == "legacy") return kModeLegacy;
  if (lower == "stun") return kModeStun;
  return Error("obfs: unknown mode " + std::string(t));
}

// Each range is filled only when both of its ends are 0, so {0, 300} counts as configured and
// stays.
Profile Defaults(Profile p) {
  if (static_cast<uint8_t>(p.Mode) == 0) p.Mode = Mode::QUIC;
  if (p.Version == 0) p.Version = kVersion1;
  // Needs the Mode settled above, since the default name depends on it.
  if (p.Name.empty()) p.Name = p.Mode == Mode::STUN ? "stun" : "quic_main";
  if (p.CIDLen == 0) p.CIDLen = 8;
  // CIDLen must already be filled: with nothing configured it is 8, and both connection ID ranges
  // become 8 to 8.
  if (p.DCIDMin == 0 && p.DCIDMax == 0) p.DCIDMin = p.DCIDMax = p.CIDLen;
  if (p.SCIDMin == 0 && p.SCIDMax == 0) p.SCIDMin = p.SCIDMax = p.CIDLen;
  // These defaults ignore the MTU budget. With a configured budget of 1000 the default maximum of
  // 1085 fails CheckProfile, so a small budget needs explicit sizes.
  if (p.MinSize == 0 && p.MaxSize == 0) {
    p.MinSize = 412;
    p.MaxSize = 1085;
  }
  if (p.STUNMinSize == 0 && p.STUNMaxSize == 0) {
    p.STUNMinSize = 120;
    p.STUNMaxSize = 400;
  }
  if (p.KeepaliveMinSize == 0 && p.KeepaliveMaxSize == 0) {
    p.KeepaliveMinSize = 80;
    p.KeepaliveMaxSize = 200;
  }
  if (p.MTUBudget == 0) p.MTUBudget = 1400;
  return p;
}

// Expects a profile that went through Defaults; an unset version or CID length is refused here.
Result<void> CheckProfile(const Profile& p) {
  if (p.Mode != Mode::QUIC && p.Mode != Mode::STUN) return Error("obfs: mode must be quic or stun");
  if (!knownVersion(p.Version)) return Error("obfs: unknown QUIC version");
  if (!pairIn({p.CIDLen, p.CIDLen}, 4, 20) || !pairIn({p.DCIDMin, p.DCIDMax}, 4, 20) ||
      !pairIn({p.SCIDMin, p.SCIDMax}, 4, 20)) {
    return Error("obfs: CID lengths must be 4-20");
  }
  int last = 0;
  for (const auto& b : p.PadBuckets) {
    // Percents must rise strictly from at least 1: 40, 70, 85 passes, while 40, 40 stops at the
    // second bucket. An empty list passes.
    if (b.Percent <= last || b.Percent > 100 || !inRange(b.Bytes, 2, 256)) {
      return Error("obfs: pad_buckets: rising percents up to 100, 2-256 bytes");
    }
    last = b.Percent;
  }
  if (!inRange(p.MTUBudget, 576, 1500)) return Error("obfs: MTU budget must be 576-1500");
  if (p.FirstNPadding < 0 || p.KeyPhaseEvery < 0 || p.InnerMTUCap < 0) {
    return Error("obfs: negative count");
  }
  // The budget is the upper limit of each range, which is why it is checked before them.
  if (!pairIn({p.MinSize, p.MaxSize}, 0, p.MTUBudget) ||
      !pairIn({p.STUNMinSize, p.STUNMaxSize}, 0, p.MTUBudget) ||
      !pairIn({p.KeepaliveMinSize, p.KeepaliveMaxSize}, 0, p.MTUBudget) ||
      !pairIn(p.PadTransport, 0, p.MTUBudget)) {
    return Error("obfs: size ranges must be 0 <= min <= max <= the MTU budget");
  }
  return {};
}

Result<Profile> ProfileJSON::Profile() const {
  // Qualified because inside this member function the plain name Profile means the function
  // itself.
  obfs::Profile p;
  p.Version = ProtocolVersion;
  p.CIDLen = CIDLen;
  // The emit range wins over the older-style size when it is set; keepalive sizes below follow the
  // same rule.
  IntPair hs = EmitPadHandshake.zero() ? QUICSize : EmitPadHandshake;
  p.MinSize = hs.Lo;
  p.MaxSize = hs.Hi;
  p.STUNMinSize = STUNSize.Lo;
  p.STUNMaxSize = STUNSize.Hi;
  IntPair ka = EmitPad.zero() ? KeepaliveSize : EmitPad;
  p.KeepaliveMinSize = ka.Lo;
  p.KeepaliveMaxSize = ka.Hi;
  p.PadTransport = EmitPadTransport;
  p.FirstNPadding = EmitFirstNPadding;
  p.MTUBudget = EmitMTUBudget;
  p.InnerMTUCap = EmitInnerMTUCap;
  // An absent setting keeps random packet numbers; only an explicit false selects the counter.
  // RotateLocalConnID is read the same way.
  p.PNCounter = EmitPNRandom.has_value() && !*EmitPNRandom;
  p.KeyPhaseEvery = EmitKeyPhaseEvery;
  p.KeepConnID = RotateLocalConnID.has_value() && !*RotateLocalConnID;

  if (SpinMode == "random") {
    p.SpinRandom = true;
  } else if (!SpinMode.empty() && SpinMode != "off") {
    return Error("obfs: spin_mode must be off or random");
  }

  // Matched exactly, without ModeID's trimming, case folding, numbers or short forms such as "v2".
  // The version must be copied before this point, because applyModeTable keeps or replaces it.
  const std::string& m = Mode.Name;
  if (m.empty() || m == "quic" || m == "quic_main") {
    applyModeTable(kModeQuicMain, p);
  } else if (m == "quic_v2") {
    applyModeTable(kModeQuicV2, p);
  } else if (m == "legacy") {
    applyModeTable(kModeLegacy, p);
  } else if (m == "stun") {
    applyModeTable(kModeStun, p);
  } else {
    return Error("obfs: unknown mode " + m);
  }

  auto key = base64Decode(Key);
  if (!key || key->size() != p.Key.size()) return Error("obfs: key must be 32 bytes, base64");
  std::copy(key->begin(), key->end(), p.Key.begin());
  // Ranges have not been checked here; that takes Defaults followed by CheckProfile.
  return p;
}

Result<Profile> DeriveProfile(int mode, const ModeParams& mp, ByteView key, const Timing& timing) {
  Profile p;
  if (key.size() != p.Key.size()) return Error("obfs: key must be 32 bytes");
  std::copy(key.begin(), key.end(), p.Key.begin());
  p.Version = mp.ProtocolVersion;
  p.DCIDMin = mp.DCIDDraw.Lo;
  p.DCIDMax = mp.DCIDDraw.Hi;
  p.SCIDMin = mp.SCIDDraw.Lo;
  p.SCIDMax = mp.SCIDDraw.Hi;
  p.MinSize = mp.InitialSize.Lo;
  p.MaxSize = mp.InitialSize.Hi;
  p.STUNMinSize = mp.STUNSize.Lo;
  p.STUNMaxSize = mp.STUNSize.Hi;
  p.KeepaliveMinSize = timing.KeepalivePad.Lo;
  p.KeepaliveMaxSize = timing.KeepalivePad.Hi;
  // This field, PNCounter and KeepConnID have the opposite sense of the parameters they come from.
  p.PadHandshakeOff = !mp.EmitPadHandshake;
  p.PadTransportOn = mp.EmitPadTransport;
  p.FirstNPadding = mp.EmitFirstNPadding;
  p.PadBuckets = mp.PadBuckets;
  p.PNCounter = !mp.EmitPNRandom;
  p.KeyPhaseEvery = mp.EmitKeyPhaseEvery;
  p.KeepConnID = !mp.RotateLocalConnID;
  p.MTUBudget = mp.EmitMTUBudget;
  p.InnerMTUCap = timing.MTU;

  if (mp.SpinMode == "random") {
    p.SpinRandom = true;
  } else if (!mp.SpinMode.empty() && mp.SpinMode != "off") {
    return Error("spin_mode must be off or random");
  }
  // Tested on the configured value, so an unknown version is refused even for the legacy mode,
  // which would replace it.
  if (mp.ProtocolVersion != 0 && !knownVersion(mp.ProtocolVersion)) {
    return Error("unknown protocol_version");
  }
  // Only the sizes of the mode's own family must be given explicitly, as an unset {0, 0} fails the
  // minimum. Those of the other family may stay unset, but if set they still have to pass
  // CheckProfile.
  if (mode == kModeStun) {
    if (!pairIn(mp.STUNSize, 64, 1400)) return Error("stun_size must be 64-1400");
  } else {
    if (!pairIn(mp.DCIDDraw, 4, 20) || !pairIn(mp.SCIDDraw, 4, 20)) {
      return Error("CID lengths must be 4-20");
    }
    if (!pairIn(mp.InitialSize, 64, 1400)) return Error("initial_size must be 64-1400");
  }
  if (mp.EmitMTUBudget != 0 && !inRange(mp.EmitMTUBudget, 1200, 1500)) {
    return Error("emit_mtu_budget must be 1200-1500");
  }
  if (!inRange(mp.EmitFirstNPadding, 0, 100) || mp.EmitKeyPhaseEvery < 0 ||
      mp.PadBuckets.size() > 8) {
    return Error("emit counts out of range");
  }
  // Must precede applyModeTable, which indexes the name table with this number.
  if (mode < 0 || mode >= kModeCount) return Error(fmt::format("obfs: unknown mode {}", mode));
  applyModeTable(mode, p);
  // Defaults works on a copy, so p keeps its zeros. This also catches conflicts between fields: an
  // initial size of 400 to 1300 passes the 1400 limit above but fails here with a budget of 1200.
  PELLUX_TRY(CheckProfile(Defaults(p)));
  return p;
}

Result<Profile> FullProfile::ProfileFor(int mode, ByteView key) const {
  // Modes is keyed by the decimal text of the mode number. The pool is not consulted, so a mode
  // outside it can still be derived.
  auto it = Modes.find(std::to_string(mode));
  if (it == Modes.end()) return Error(fmt::format("obfs: mode {} not in the profile", mode));
  return DeriveProfile(mode, it->second, key, Timing);
}

Result<void> FullProfile::Validate() const {
  auto refuse = [](std::string_view what) { return Error("obfs profile: " + std::string(what)); };
  if (ModePool.empty()) return refuse("mode_pool is empty");
  std::set<int> seen;
  for (const auto& ref : ModePool) {
    // The insert reports false for a number already seen, which catches repeats.
    if (ref.ID < 0 || ref.ID >= kModeCount || !seen.insert(ref.ID).second) {
      return refuse("mode_pool: unknown or repeated mode");
    }
    if (!Modes.contains(std::to_string(ref.ID))) {
      return refuse(fmt::format("mode {} of the pool has no parameters", ref.ID));
    }
  }
  // DeriveProfile checks nothing about a key but its length, so parameters can be validated
  // without a real one.
  const std::array<uint8_t, 32> zeroKey{};
  for (const auto& [key, params] : Modes) {
    auto n = parseDecimal(key);
    if (!n || *n < 0 || *n >= kModeCount) return refuse("modes: key " + key);
    // Covers every entry, including modes that the pool does not list.
    auto p = DeriveProfile(static_cast<int>(*n), params, zeroKey, Timing);
    if (!p.ok()) return refuse(fmt::format("mode {}: {}", *n, p.error().text()));
  }
  const auto& t = Timing;
  if (!inRange(t.TimingRetransmitBaseMS, 1000, 10000) ||
      !inRange(t.PersistentKeepaliveSec, 10, 60) || !pairIn(t.KeepalivePad, 64, 400) ||
      !inRange(t.MTU, 1200, 1420)) {
    return refuse("timing out of range");
  }
  const auto& h = Hop;
  if (!inRange(h.HopFirstHandshakeMS, 1000, 30000) ||
      !inRange(h.HopSilenceTimeoutMS, 5000, 300000) || !inRange(h.HopFailThreshold, 1, 10) ||
      !inRange(h.HopProbeTimeoutMS, 1000, 10000)) {
    return refuse("hop out of range");
  }
  const auto& hl = Health;
  if (!inRange(hl.PollIntervalMS, 200, 5000) || !inRange(hl.HandshakeLookbackMS, 2000, 60000) ||
      !inRange(hl.HandshakeStaleMS, 10000, 180000) || !inRange(hl.RxMinBytes, 0, 10000) ||
      !inRange(hl.RepairAttempts, 0, 5) || !inRange(hl.RepairDelayMS, 0, 5000)) {
    return refuse("health out of range");
  }
  for (int m : hl.RequireRxModes) {
    if (m < 0 || m >= kModeCount) return refuse("require_rx_modes: unknown mode");
  }
  return {};
}

// Built on the first call and shared by reference afterwards; initialisation of the static is
// thread-safe.
const FullProfile& Builtin() {
  static const FullProfile builtin = [] {
    FullProfile f;
    f.ObfsProfileVersion = 0;
    // Legacy has parameters below but is not in the pool, so it is available only to a caller that
    // asks for it by number.
    f.ModePool = {{kModeQuicMain}, {kModeQuicV2}, {kModeStun}};
    // Filled by position, here and in the next two lines, so reordering the struct members would
    // silently change the meaning of these numbers.
    f.Timing = {1, 2000, 25, {80, 200}, 1280};
    f.Hop = {true, 3000, 15000, 2, true, 3000};
    f.Health = {500, 10000, 180000, {0, 1}, 400, 2, 500};

    auto quic = [](const char* name, IntPair cid, IntPair initial, bool padTransport, int firstN,
                   std::vector<PadBucket> buckets, int keyPhase) {
      ModeParams m;
      // Descriptive only: DeriveProfile takes the profile's name from the mode number.
      m.Name = name;
      m.DCIDDraw = m.SCIDDraw = cid;
      m.RotateLocalConnID = true;
      m.InitialSize = initial;
      m.EmitPadHandshake = true;
      m.EmitPadTransport = padTransport;
      m.EmitFirstNPadding = firstN;
      m.PadBuckets = std::move(buckets);
      m.EmitPNRandom = true;
      m.EmitKeyPhaseEvery = keyPhase;
      m.SpinMode = "off";
      m.EmitMTUBudget = 1400;
      return m;
    };
    f.Modes["0"] =
        quic("QUIC_MAIN", {6, 10}, {400, 1100}, false, 2, {{40, 8}, {70, 16}, {85, 32}}, 4096);
    f.Modes["1"] =
        quic("QUIC_V2", {6, 12}, {450, 1200}, true, 3, {{35, 16}, {65, 32}, {85, 64}}, 2048);
    f.Modes["2"] = quic("LEGACY", {8, 8}, {400, 1100}, false, 2, {{40, 8}, {70, 16}, {85, 32}}, 0);
    ModeParams stun;
    stun.Name = "STUN";
    stun.STUNSize = {120, 400};
    stun.EmitPadHandshake = true;
    stun.EmitPNRandom = true;
    stun.EmitMTUBudget = 1400;
    f.Modes["3"] = stun;
    return f;
  }();
  return builtin;
}

// Always yields a usable profile: a refused override gives the built-in one together with the
// reason. An override replaces the built-in profile whole; the two are not merged.
EffectiveProfile Effective(const std::optional<FullProfile>& override) {
  if (!override) return {Builtin(), std::nullopt};
  // Version 0 belongs to the built-in profile, so the number tells the two apart.
  if (override->ObfsProfileVersion < 1) {
    return {Builtin(), Error("obfs profile: an override needs obfs_profile_version >= 1")};
  }
  if (auto r = override->Validate(); !r.ok()) return {Builtin(), r.error()};
  return {*override, std::nullopt};
}

}  // namespace pellux::wgcore::obfs
