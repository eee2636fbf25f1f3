// Masking profiles: mode names, the JSON records, the built-in profile, the
// override checks with their exact texts, and the derivation of a Profile.
#include <gtest/gtest.h>

#include <functional>

#include "base/json_decode.h"
#include "wgcore/obfs/profile.h"

namespace pellux::wgcore::obfs {
namespace {

// Pins down how masking settings travel from JSON text or the built-in document to a checked
// Profile. A ProfileJSON record resolves through Profile(), a FullProfile through ProfileFor() per
// mode; Defaults then fills what is unset and CheckProfile judges the result. Effective sits above
// this and picks between an override and the built-in document. Most tests are tables whose cases
// change one thing in a valid object and compare the exact error text. The key shared by the tests
// holds the bytes 1 to 32, so a shifted or truncated copy would not compare equal.
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i + 1);
  return k;
}();

// Value-initialises the target first, so keys absent from the text keep the type's own defaults; a
// decoding error is handed on unchanged.
template <class T>
Result<T> decode(std::string_view text) {
  T out{};
  auto r = decodeJsonText(text, out);
  if (!r.ok()) return r.error();
  return out;
}

// Success becomes the text "ok", so an input that was wrongly accepted shows up as a plain text
// mismatch. Result<void> has no value type to deduce separately, and this non-template overload is
// preferred for it.
std::string errorOf(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().text();
}
template <class T>
std::string errorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// Names match without regard to case or surrounding blanks, and the digits 0 to 3 work as names
// too. The error quotes the input with blanks trimmed but its case kept: "  Fast " is reported as
// "Fast".
TEST(ObfsModeID, NamesNumbersAndErrors) {
  struct Case {
    const char* text;
    int mode;  // -1: error
    const char* error;
  } cases[] = {
      {"  QuIc_V2 \t", 1, ""},
      {"quic_main", 0, ""},
      {"MAIN", 0, ""},
      {"quic", 0, ""},
      {"v2", 1, ""},
      {"Legacy", 2, ""},
      {"stun", 3, ""},
      {" 3 ", 3, ""},
      {"0", 0, ""},
      {"4", -1, "obfs: unknown mode 4"},
      {"-1", -1, "obfs: unknown mode -1"},
      {"fast", -1, "obfs: unknown mode fast"},
      {"  Fast ", -1, "obfs: unknown mode Fast"},
      {"", -1, "obfs: unknown mode "},
      {"quic_v3", -1, "obfs: unknown mode quic_v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ModeID(c.text);
    // Mode 0 is a valid result, so the error marker has to be negative and the test is >= 0, not a
    // truth check.
    if (c.mode >= 0) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.mode);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Pool entries end up as numbers while a record's mode ends up as a name, so the two decoders are
// tested side by side.
TEST(ObfsModeJSON, PoolEntriesAndModeStrings) {
  // Names and numbers may be mixed in one pool; the order of the list is kept.
  auto pool = decode<FullProfile>(R"({"mode_pool": ["quic_main", 1, "stun"]})");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_EQ(pool->ModePool, (std::vector<ModeRef>{{0}, {1}, {3}}));

  EXPECT_EQ(errorOf(decode<FullProfile>(R"({"mode_pool": [0, 7]})")), "obfs: unknown mode 7");
  // JSON values that are neither string nor number fail with the same message, quoting their JSON
  // text.
  EXPECT_EQ(errorOf(decode<FullProfile>(R"({"mode_pool": [null]})")), "obfs: unknown mode null");
  EXPECT_EQ(errorOf(decode<FullProfile>(R"({"mode_pool": [true]})")), "obfs: unknown mode true");

  // Decoding rewrites aliases to one spelling: "v2", 1 and "QUIC_V2" all give "quic_v2", and "2"
  // gives "legacy". Two inputs are kept as they are: "quic" does not turn into "quic_main", and an
  // empty string stays empty.
  struct Case {
    const char* json;
    const char* name;  // nullptr: error
  } cases[] = {
      {R"({"mode": "QUIC_V2"})", "quic_v2"},
      {R"({"mode": "v2"})", "quic_v2"},
      {R"({"mode": 1})", "quic_v2"},
      {R"({"mode": "quic"})", "quic"},
      {R"({"mode": ""})", ""},
      {R"({"mode": "main"})", "quic_main"},
      {R"({"mode": " stun "})", "stun"},
      {R"({"mode": "2"})", "legacy"},
      {R"({"mode": "bogus"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode<ProfileJSON>(c.json);
    if (c.name) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->Mode.Name, c.name);
    } else {
      EXPECT_EQ(errorOf(r), "obfs: unknown mode bogus");
    }
  }
}

// Sets nearly every key of a record to a non-default value, so a field that is dropped or wired to
// the wrong place shows. The unknown key at the end must be ignored, nested object included.
TEST(ObfsProfileJSON, FieldsResolveIntoProfile) {
  const std::string key = base64Encode(kKey);
  auto rec = decode<ProfileJSON>(R"({"mode": "legacy", "key": ")" + key + R"(",
      "protocol_version": 1, "cid_len": 12, "quic_size": [300, 900], "stun_size": [100, 300],
      "keepalive_size": [90, 150], "emit_pad_transport": [4, 40], "emit_first_n_padding": 5,
      "emit_mtu_budget": 1300, "emit_inner_mtu_cap": 1280, "emit_pn_random": false,
      "emit_key_phase_every": 16, "rotate_local_conn_id": false, "spin_mode": "random",
      "timing_profile_version": 3, "unknown_key": {"ignored": true}})");
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  auto p = rec->Profile();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->Name, "legacy");
  EXPECT_EQ(p->Mode, Mode::QUIC);
  EXPECT_EQ(p->Version, kVersionDraft29);  // legacy forces draft 29 whatever the record says
  EXPECT_EQ(p->CIDLen, 12);
  EXPECT_EQ(std::pair(p->MinSize, p->MaxSize), std::pair(300, 900));  // quic_size as fallback
  EXPECT_EQ(std::pair(p->STUNMinSize, p->STUNMaxSize), std::pair(100, 300));
  EXPECT_EQ(std::pair(p->KeepaliveMinSize, p->KeepaliveMaxSize), std::pair(90, 150));
  EXPECT_EQ(p->PadTransport, (IntPair{4, 40}));
  EXPECT_EQ(p->FirstNPadding, 5);
  EXPECT_EQ(p->MTUBudget, 1300);
  EXPECT_EQ(p->InnerMTUCap, 1280);
  // Two switches flip their sense on the way: emit_pn_random false turns PNCounter on, and
  // rotate_local_conn_id false turns KeepConnID on.
  EXPECT_TRUE(p->PNCounter);
  EXPECT_EQ(p->KeyPhaseEvery, 16);
  EXPECT_TRUE(p->KeepConnID);
  EXPECT_TRUE(p->SpinRandom);
  EXPECT_EQ(p->Key, kKey);

  // The primary keys win over their fallbacks; absent optional booleans keep
  // the defaults (random packet numbers, rotating identifiers).
  auto rec2 = decode<ProfileJSON>(R"({"key": ")" + key + R"(", "emit_pad_handshake": [500, 600],
      "quic_size": [300, 900], "emit_pad": [100, 110], "keepalive_size": [90, 150],
      "mode": "quic_v2"})");
  ASSERT_TRUE(rec2.ok());
  auto p2 = rec2->Profile();
  ASSERT_TRUE(p2.ok());
  // Both keys of each pair are present here: emit_pad_handshake beats quic_size for the initial
  // sizes, and emit_pad beats keepalive_size for the keepalive range.
  EXPECT_EQ(std::pair(p2->MinSize, p2->MaxSize), std::pair(500, 600));
  EXPECT_EQ(std::pair(p2->KeepaliveMinSize, p2->KeepaliveMaxSize), std::pair(100, 110));
  EXPECT_FALSE(p2->PNCounter);
  EXPECT_FALSE(p2->KeepConnID);
  EXPECT_EQ(p2->Name, "quic_v2");
  EXPECT_EQ(p2->Version, kVersion1);  // the quic_v2 parameter set, not QUIC version 2
}

// Covers two stages: Profile() refusing a record that is already filled in, and the decoder
// refusing JSON of the wrong type.
TEST(ObfsProfileJSON, Errors) {
  const std::string key = base64Encode(kKey);
  // The cases write fields directly and so bypass the decoder's normalising. That is why
  // "QUIC_V2", which decodes well from JSON, is an unknown mode here: Profile() expects the
  // canonical spelling.
  struct Case {
    std::function<void(ProfileJSON&)> change;
    const char* error;
  } cases[] = {
      {[](ProfileJSON& r) { r.SpinMode = "on"; }, "obfs: spin_mode must be off or random"},
      {[](ProfileJSON& r) { r.Mode.Name = "QUIC_V2"; }, "obfs: unknown mode QUIC_V2"},
      {[](ProfileJSON& r) { r.Key = base64Encode(Bytes(31, 1)); },
       "obfs: key must be 32 bytes, base64"},
      {[](ProfileJSON& r) { r.Key = "not base64!"; }, "obfs: key must be 32 bytes, base64"},
      {[](ProfileJSON& r) { r.Key = ""; }, "obfs: key must be 32 bytes, base64"},
      // Checks run in order: the spin mode before the mode before the key.
      {[](ProfileJSON& r) {
         // All three fields are bad; the next case leaves the spin mode alone, so the mode error
         // surfaces in its turn.
         r.SpinMode = "x";
         r.Mode.Name = "y";
         r.Key = "";
       },
       "obfs: spin_mode must be off or random"},
      {[](ProfileJSON& r) {
         r.Mode.Name = "y";
         r.Key = "";
       },
       "obfs: unknown mode y"},
  };
  for (const auto& c : cases) {
    // A fresh record with a good key for each case, so that the error comes from the case's own
    // change and nothing carries over.
    ProfileJSON r;
    r.Key = key;
    c.change(r);
    EXPECT_EQ(errorOf(r.Profile()), c.error);
  }
  // Type errors end with the path to the value, including the index inside an array, as in
  // quic_size[1].
  EXPECT_EQ(errorOf(decode<ProfileJSON>(R"({"cid_len": "8"})")),
            "cannot decode string into integer at cid_len");
  EXPECT_EQ(errorOf(decode<ProfileJSON>(R"({"protocol_version": -1})")),
            "cannot decode number into uint32 at protocol_version");
  EXPECT_EQ(errorOf(decode<ProfileJSON>(R"({"quic_size": [1, "x"]})")),
            "cannot decode string into integer at quic_size[1]");
  // 4278190109 is 0xff00001d, above the signed 32-bit maximum, so the field has to decode as
  // unsigned.
  auto big = decode<ProfileJSON>(R"({"protocol_version": 4278190109})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->ProtocolVersion, kVersionDraft29);
}

// Derives all four modes, including legacy: it has parameters in the built-in document although
// the pool leaves it out.
TEST(ObfsFullProfile, BuiltinDerivesEveryMode) {
  const FullProfile& b = Builtin();
  EXPECT_TRUE(b.Validate().ok()) << errorOf(b.Validate());
  EXPECT_EQ(b.ModePool, (std::vector<ModeRef>{{0}, {1}, {3}}));

  // Expected values straight after ProfileFor, before Defaults. Zeros are therefore meaningful:
  // STUN has no QUIC version, CID draws, initial sizes or buckets of its own.
  struct Want {
    int mode;
    const char* name;
    Mode family;
    uint32_t version;
    IntPair dcid;
    IntPair initial;
    size_t buckets;
    bool padTransport;
    int firstN;
    int keyPhase;
  } wants[] = {
      {0, "quic_main", Mode::QUIC, kVersion1, {6, 10}, {400, 1100}, 3, false, 2, 4096},
      {1, "quic_v2", Mode::QUIC, kVersion1, {6, 12}, {450, 1200}, 3, true, 3, 2048},
      {2, "legacy", Mode::QUIC, kVersionDraft29, {8, 8}, {400, 1100}, 3, false, 2, 0},
      {3, "stun", Mode::STUN, 0, {0, 0}, {0, 0}, 0, false, 0, 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto p = b.ProfileFor(w.mode, kKey);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Name, w.name);
    EXPECT_EQ(p->Mode, w.family);
    EXPECT_EQ(p->Version, w.version);
    EXPECT_EQ((IntPair{p->DCIDMin, p->DCIDMax}), w.dcid);
    // Compared with the dcid column on purpose, since each built-in mode uses equal ranges for
    // both identifiers.
    EXPECT_EQ((IntPair{p->SCIDMin, p->SCIDMax}), w.dcid);
    EXPECT_EQ((IntPair{p->MinSize, p->MaxSize}), w.initial);
    EXPECT_EQ(p->PadBuckets.size(), w.buckets);
    EXPECT_EQ(p->PadTransportOn, w.padTransport);
    EXPECT_EQ(p->FirstNPadding, w.firstN);
    EXPECT_EQ(p->KeyPhaseEvery, w.keyPhase);
    EXPECT_FALSE(p->PadHandshakeOff);
    EXPECT_FALSE(p->PNCounter);
    EXPECT_EQ(p->KeepConnID, w.mode == kModeStun);  // STUN leaves rotate_local_conn_id false
    EXPECT_FALSE(p->SpinRandom);
    EXPECT_EQ(p->MTUBudget, 1400);
    EXPECT_EQ(p->InnerMTUCap, 1280);
    EXPECT_EQ((IntPair{p->KeepaliveMinSize, p->KeepaliveMaxSize}), (IntPair{80, 200}));
    EXPECT_EQ(p->Key, kKey);
    // The check runs on the filled-in copy, because ProfileFor may leave fields zero: STUN's {0,
    // 0} CID ranges are replaced by Defaults first.
    EXPECT_TRUE(CheckProfile(Defaults(*p)).ok());
  }
  auto stun = Defaults(*b.ProfileFor(3, kKey));
  EXPECT_EQ((IntPair{stun.STUNMinSize, stun.STUNMaxSize}), (IntPair{120, 400}));
  EXPECT_EQ(stun.CIDLen, 8);
  // A mode number absent from the document is an error, not a fallback to another mode.
  EXPECT_EQ(errorOf(b.ProfileFor(5, kKey)), "obfs: mode 5 not in the profile");
}

// Works on one copy whose changes pile up from step to step; the modes are looked up by their
// number written as a string.
TEST(ObfsFullProfile, DerivationDetails) {
  FullProfile f = Builtin();
  // legacy with an explicit version 1 still resolves to draft 29.
  f.Modes["2"].ProtocolVersion = kVersion1;
  EXPECT_EQ(f.ProfileFor(2, kKey)->Version, kVersionDraft29);
  // quic_v2 with QUIC version 2 given keeps it.
  f.Modes["1"].ProtocolVersion = kVersion2;
  // The built-in quic_v2 resolves to version 1, so a result of version 2 shows that the document's
  // value was used.
  EXPECT_EQ(f.ProfileFor(1, kKey)->Version, kVersion2);
  // A mode without a budget gets 1400 from the defaults.
  f.Modes["0"].EmitMTUBudget = 0;
  auto p0 = f.ProfileFor(0, kKey);
  ASSERT_TRUE(p0.ok());
  // Zero means unset and survives derivation; code that reads a Profile before Defaults must
  // expect it.
  EXPECT_EQ(p0->MTUBudget, 0);
  EXPECT_EQ(Defaults(*p0).MTUBudget, 1400);
  // Spin and packet-number settings.
  f.Modes["0"].SpinMode = "random";
  f.Modes["0"].EmitPNRandom = false;
  f.Modes["0"].RotateLocalConnID = false;
  auto p = f.ProfileFor(0, kKey);
  // Only SpinRandom follows its setting directly. The other two are inverted, so writing false in
  // the document gives true here.
  EXPECT_TRUE(p->SpinRandom);
  EXPECT_TRUE(p->PNCounter);
  EXPECT_TRUE(p->KeepConnID);
}

// Defaults takes zero as unset. Fields that belong together as a range are treated as one unit,
// not end by end.
TEST(ObfsDefaults, FillOnlyUnsetFields) {
  Profile empty;
  Profile d = Defaults(empty);
  EXPECT_EQ(d.Mode, Mode::QUIC);
  EXPECT_EQ(d.Version, kVersion1);
  EXPECT_EQ(d.Name, "quic_main");
  EXPECT_EQ(d.CIDLen, 8);
  // The CID ranges have no constants of their own: both ends are copied from CIDLen, here 8.
  EXPECT_EQ((IntPair{d.DCIDMin, d.DCIDMax}), (IntPair{8, 8}));
  EXPECT_EQ((IntPair{d.SCIDMin, d.SCIDMax}), (IntPair{8, 8}));
  // These initial sizes differ from the built-in quic_main range of 400-1100, so a derived profile
  // and a defaulted one are not interchangeable.
  EXPECT_EQ((IntPair{d.MinSize, d.MaxSize}), (IntPair{412, 1085}));
  EXPECT_EQ((IntPair{d.STUNMinSize, d.STUNMaxSize}), (IntPair{120, 400}));
  EXPECT_EQ((IntPair{d.KeepaliveMinSize, d.KeepaliveMaxSize}), (IntPair{80, 200}));
  EXPECT_EQ(d.MTUBudget, 1400);

  Profile s;
  s.Mode = Mode::STUN;
  s.CIDLen = 12;
  s.DCIDMax = 14;  // a range with one end set is not unset
  // The default name follows the family: stun here, quic_main for the empty profile above.
  EXPECT_EQ(Defaults(s).Name, "stun");
  EXPECT_EQ((IntPair{Defaults(s).DCIDMin, Defaults(s).DCIDMax}), (IntPair{0, 14}));
  // The SCID range is wholly unset, so it becomes {12, 12} from CIDLen, while the DCID range keeps
  // its zero minimum because its maximum was given.
  EXPECT_EQ((IntPair{Defaults(s).SCIDMin, Defaults(s).SCIDMax}), (IntPair{12, 12}));
}

// Boundary cases for one Profile. Where a limit has two sides, the values sit just outside it,
// such as 3 and 21 for CID lengths of 4-20.
TEST(ObfsCheckProfile, AcceptanceRules) {
  struct Case {
    const char* what;
    std::function<void(Profile&)> change;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"defaults", [](Profile&) {}, nullptr},
      {"family 3", [](Profile& p) { p.Mode = Mode(3); }, "obfs: mode must be quic or stun"},
      {"version 2", [](Profile& p) { p.Version = 2; }, "obfs: unknown QUIC version"},
      {"version 2 proper", [](Profile& p) { p.Version = kVersion2; }, nullptr},
      {"cid 3", [](Profile& p) { p.CIDLen = 3; }, "obfs: CID lengths must be 4-20"},
      {"cid 21", [](Profile& p) { p.CIDLen = 21; }, "obfs: CID lengths must be 4-20"},
      {"dcid reversed", [](Profile& p) { p.DCIDMin = 9, p.DCIDMax = 8; },
       "obfs: CID lengths must be 4-20"},
      {"scid 20", [](Profile& p) { p.SCIDMin = 20, p.SCIDMax = 20; }, nullptr},
      {"buckets rising",
       [](Profile& p) {
         // Also proves that the upper limits are inclusive: 100 percent and 256 bytes are both
         // accepted.
         p.PadBuckets = {{40, 8}, {70, 16}, {100, 256}};
       },
       nullptr},
      {"buckets equal",
       [](Profile& p) {
         // Percents must rise strictly, so a repeated 40 is refused.
         p.PadBuckets = {{40, 8}, {40, 16}};
       },
       "obfs: pad_buckets: rising percents up to 100, 2-256 bytes"},
      {"bucket at 0",
       [](Profile& p) {
         // A percent of 0 is refused even as the first bucket, where there is no earlier one to
         // compare with.
         p.PadBuckets = {{0, 8}};
       },
       "obfs: pad_buckets: rising percents up to 100, 2-256 bytes"},
      {"bucket 101",
       [](Profile& p) {
         p.PadBuckets = {{101, 8}};
       },
       "obfs: pad_buckets: rising percents up to 100, 2-256 bytes"},
      {"bucket 1 byte",
       [](Profile& p) {
         // One byte and 257 bytes are the nearest values outside 2-256.
         p.PadBuckets = {{10, 1}};
       },
       "obfs: pad_buckets: rising percents up to 100, 2-256 bytes"},
      {"bucket 257 bytes",
       [](Profile& p) {
         p.PadBuckets = {{10, 257}};
       },
       "obfs: pad_buckets: rising percents up to 100, 2-256 bytes"},
      {"budget 575", [](Profile& p) { p.MTUBudget = 575; }, "obfs: MTU budget must be 576-1500"},
      {"budget 1501", [](Profile& p) { p.MTUBudget = 1501; }, "obfs: MTU budget must be 576-1500"},
      {"negative first n", [](Profile& p) { p.FirstNPadding = -1; }, "obfs: negative count"},
      {"negative key phase", [](Profile& p) { p.KeyPhaseEvery = -1; }, "obfs: negative count"},
      {"negative inner cap", [](Profile& p) { p.InnerMTUCap = -1; }, "obfs: negative count"},
      {"sizes above budget", [](Profile& p) { p.MaxSize = 1401; },
       "obfs: size ranges must be 0 <= min <= max <= the MTU budget"},
      {"stun sizes reversed", [](Profile& p) { p.STUNMinSize = 300, p.STUNMaxSize = 200; },
       "obfs: size ranges must be 0 <= min <= max <= the MTU budget"},
      {"keepalive above budget", [](Profile& p) { p.KeepaliveMaxSize = 1500; },
       "obfs: size ranges must be 0 <= min <= max <= the MTU budget"},
      {"negative pad transport",
       [](Profile& p) {
         // The transport padding falls under the same rule as the packet sizes and shares its
         // error text.
         p.PadTransport = {-1, 5};
       },
       "obfs: size ranges must be 0 <= min <= max <= the MTU budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from filled defaults, which pass, so one change decides each case. The default budget
    // of 1400 matters to the size cases: 1401 is one too many, and 1500 is a legal budget but too
    // large a size here.
    Profile p = Defaults(Profile{});
    c.change(p);
    auto r = CheckProfile(p);
    if (c.error) {
      EXPECT_EQ(errorOf(r), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << errorOf(r);
    }
  }
}

// Each case goes through Validate and Effective, which must agree: the same error text, and either
// the whole override or the whole built-in document.
TEST(ObfsFullProfile, OverrideChecks) {
  struct Case {
    const char* what;
    std::function<void(FullProfile&)> change;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"the built-in as override", [](FullProfile&) {}, nullptr},
      {"empty pool", [](FullProfile& f) { f.ModePool.clear(); },
       "obfs profile: mode_pool is empty"},
      {"repeated mode",
       [](FullProfile& f) {
         // Modes 0 and 1 are valid alone; the second 0 is what fails, under the same message as an
         // unknown mode.
         f.ModePool = {{0}, {1}, {0}};
       },
       "obfs profile: mode_pool: unknown or repeated mode"},
      {"unknown pool mode",
       [](FullProfile& f) {
         f.ModePool = {{0}, {4}};
       },
       "obfs profile: mode_pool: unknown or repeated mode"},
      {"pool mode without parameters",
       [](FullProfile& f) {
         // The built-in document has parameters for mode 2, so they must be erased as well for the
         // pool to point at nothing.
         f.ModePool = {{0}, {2}};
         f.Modes.erase("2");
       },
       "obfs profile: mode 2 of the pool has no parameters"},
      {"modes key text", [](FullProfile& f) { f.Modes["fast"] = f.Modes["0"]; },
       "obfs profile: modes: key fast"},
      {"modes key 7", [](FullProfile& f) { f.Modes["7"] = f.Modes["0"]; },
       "obfs profile: modes: key 7"},
      {"cid draw",
       [](FullProfile& f) {
         // The lower end alone breaks the limit here and the upper end alone in the next case, so
         // both ends are covered.
         f.Modes["1"].DCIDDraw = {3, 10};
       },
       "obfs profile: mode 1: CID lengths must be 4-20"},
      {"scid draw",
       [](FullProfile& f) {
         f.Modes["0"].SCIDDraw = {6, 21};
       },
       "obfs profile: mode 0: CID lengths must be 4-20"},
      {"initial size",
       [](FullProfile& f) {
         // 63 is one below the limit; the STUN case below goes one above it with 1401.
         f.Modes["0"].InitialSize = {63, 1100};
       },
       "obfs profile: mode 0: initial_size must be 64-1400"},
      {"stun size",
       [](FullProfile& f) {
         f.Modes["3"].STUNSize = {120, 1401};
       },
       "obfs profile: mode 3: stun_size must be 64-1400"},
      {"stun needs no cid draws", [](FullProfile& f) { f.Modes["3"].DCIDDraw = {}; }, nullptr},
      {"spin", [](FullProfile& f) { f.Modes["0"].SpinMode = "on"; },
       "obfs profile: mode 0: spin_mode must be off or random"},
      {"protocol version", [](FullProfile& f) { f.Modes["0"].ProtocolVersion = 2; },
       "obfs profile: mode 0: unknown protocol_version"},
      {"budget", [](FullProfile& f) { f.Modes["0"].EmitMTUBudget = 1199; },
       "obfs profile: mode 0: emit_mtu_budget must be 1200-1500"},
      {"first n", [](FullProfile& f) { f.Modes["0"].EmitFirstNPadding = 101; },
       "obfs profile: mode 0: emit counts out of range"},
      {"key phase", [](FullProfile& f) { f.Modes["0"].EmitKeyPhaseEvery = -1; },
       "obfs profile: mode 0: emit counts out of range"},
      {"nine buckets",
       [](FullProfile& f) {
         f.Modes["0"].PadBuckets.clear();
         // Percents of 10 to 90 rise properly and 8 bytes is allowed, so the number of buckets is
         // the one thing wrong.
         for (int i = 1; i <= 9; ++i) f.Modes["0"].PadBuckets.push_back({i * 10, 8});
       },
       "obfs profile: mode 0: emit counts out of range"},
      {"equal bucket percents",
       [](FullProfile& f) {
         // The expected text carries two prefixes: the message CheckProfile gives for the same
         // buckets is wrapped in the name of the mode.
         f.Modes["0"].PadBuckets = {{40, 8}, {40, 16}};
       },
       "obfs profile: mode 0: obfs: pad_buckets: rising percents up to 100, 2-256 bytes"},
      {"sizes above the budget",
       [](FullProfile& f) {
         // Each value passes its own limit, 1200 as a budget and 1300 as an initial size. They
         // fail just when compared, since 1300 is above 1200.
         f.Modes["1"].EmitMTUBudget = 1200;
         f.Modes["1"].InitialSize = {450, 1300};
       },
       "obfs profile: mode 1: obfs: size ranges must be 0 <= min <= max <= the MTU budget"},
      {"retransmit base", [](FullProfile& f) { f.Timing.TimingRetransmitBaseMS = 999; },
       "obfs profile: timing out of range"},
      {"keepalive", [](FullProfile& f) { f.Timing.PersistentKeepaliveSec = 61; },
       "obfs profile: timing out of range"},
      {"keepalive pad",
       [](FullProfile& f) {
         // The upper end is kept valid so that the minimum of 63 is what fails.
         f.Timing.KeepalivePad = {63, 200};
       },
       "obfs profile: timing out of range"},
      {"mtu", [](FullProfile& f) { f.Timing.MTU = 1421; }, "obfs profile: timing out of range"},
      {"timing version unchecked", [](FullProfile& f) { f.Timing.TimingProfileVersion = -5; },
       nullptr},
      {"hop first handshake", [](FullProfile& f) { f.Hop.HopFirstHandshakeMS = 30001; },
       "obfs profile: hop out of range"},
      {"hop threshold", [](FullProfile& f) { f.Hop.HopFailThreshold = 0; },
       "obfs profile: hop out of range"},
      {"health missing", [](FullProfile& f) { f.Health = {}; },
       "obfs profile: health out of range"},
      {"health negative", [](FullProfile& f) { f.Health.RepairAttempts = -1; },
       "obfs profile: health out of range"},
      {"health stale", [](FullProfile& f) { f.Health.HandshakeStaleMS = 180001; },
       "obfs profile: health out of range"},
      {"require rx",
       [](FullProfile& f) {
         // Mode 0 is fine and 4 is unknown, so the check has to look beyond the first entry.
         f.Health.RequireRxModes = {0, 4};
       },
       "obfs profile: require_rx_modes: unknown mode"},
      // The first failure in order wins: pool before modes before timing.
      {"pool and timing",
       [](FullProfile& f) {
         f.ModePool.clear();
         f.Timing = {};
       },
       "obfs profile: mode_pool is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FullProfile f = Builtin();
    // The built-in document carries version 0, which Validate accepts but Effective refuses in an
    // override. Without this line the accepted cases would fail.
    f.ObfsProfileVersion = 1;
    c.change(f);
    auto eff = Effective(f);
    if (c.error) {
      EXPECT_EQ(errorOf(f.Validate()), c.error);
      ASSERT_TRUE(eff.Refused.has_value());
      EXPECT_EQ(eff.Refused->text(), c.error);
      // Compares the whole document, so no part of a refused override may leak into the result.
      EXPECT_EQ(eff.Profile, Builtin());
    } else {
      EXPECT_TRUE(f.Validate().ok()) << errorOf(f.Validate());
      EXPECT_FALSE(eff.Refused.has_value());
      EXPECT_EQ(eff.Profile, f);
    }
  }
}

TEST(ObfsFullProfile, EffectiveTakesOverridesWholeOrNotAtAll) {
  // No override also yields the built-in document but leaves Refused empty, which is how a caller
  // tells "none given" from "refused".
  auto none = Effective(std::nullopt);
  EXPECT_EQ(none.Profile, Builtin());
  EXPECT_FALSE(none.Refused);

  // The keepalive of 40 is itself acceptable, as the last block shows, so version 0 is the reason
  // for the refusal.
  FullProfile v0 = Builtin();
  v0.Timing.PersistentKeepaliveSec = 40;
  auto e0 = Effective(v0);
  EXPECT_EQ(e0.Profile, Builtin());
  ASSERT_TRUE(e0.Refused);
  EXPECT_EQ(e0.Refused->text(), "obfs profile: an override needs obfs_profile_version >= 1");

  // A document without a health section decodes as zeros there.
  OrderedJson doc = toJson(Builtin());
  doc["obfs_profile_version"] = 1;
  // A valid change placed beside the missing section: if overrides were merged by section, 40
  // would end up in the result.
  doc["timing"]["persistent_keepalive_sec"] = 40;
  doc.erase("health");
  auto parsed = decode<FullProfile>(jsonCompact(doc));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto e1 = Effective(*parsed);
  EXPECT_EQ(e1.Profile, Builtin());
  ASSERT_TRUE(e1.Refused);
  EXPECT_EQ(e1.Refused->text(), "obfs profile: health out of range");

  OrderedJson good = toJson(Builtin());
  good["obfs_profile_version"] = 2;
  good["timing"]["persistent_keepalive_sec"] = 40;
  // Mixes a name with a number and reverses the usual order; the result {3}, {0} shows that the
  // pool is neither sorted nor merged with the built-in one.
  good["mode_pool"] = {"stun", 0};
  auto ok = decode<FullProfile>(jsonCompact(good));
  ASSERT_TRUE(ok.ok());
  auto e2 = Effective(*ok);
  EXPECT_FALSE(e2.Refused);
  EXPECT_EQ(e2.Profile.Timing.PersistentKeepaliveSec, 40);
  EXPECT_EQ(e2.Profile.ModePool, (std::vector<ModeRef>{{3}, {0}}));
}

TEST(ObfsJSON, EncodingRoundTripsAndOmitsEmptyKeys) {
  // Goes through text and back rather than comparing JSON objects, so both directions and the
  // number formatting are covered.
  auto back = decode<FullProfile>(jsonCompact(toJson(Builtin())));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, Builtin());

  const std::string text = jsonCompact(toJson(Builtin()));
  // Key order of the document, and the STUN mode's empty keys left out.
  EXPECT_EQ(text.find("{\"obfs_profile_version\":0,\"mode_pool\":[0,1,3],\"modes\":{"), 0u);
  // Uses parsed JSON for the lookups, so these checks do not depend on spacing or key order.
  auto j = Json::parse(text);
  EXPECT_FALSE(j["modes"]["3"].contains("dcid_draw"));
  EXPECT_FALSE(j["modes"]["3"].contains("spin_mode"));
  EXPECT_FALSE(j["modes"]["3"].contains("pad_buckets"));
  // Buckets are written as [percent, bytes] pairs, not as objects with named fields.
  EXPECT_EQ(j["modes"]["0"]["pad_buckets"], Json::parse("[[40,8],[70,16],[85,32]]"));

  ProfileJSON r;
  r.Key = base64Encode(kKey);
  r.Mode.Name = "stun";
  // An explicit false must appear in the output while the switches left unset must not, since an
  // absent key falls back to true on decoding.
  r.EmitPNRandom = false;
  r.STUNSize = {100, 200};
  EXPECT_EQ(jsonCompact(toJson(r)), "{\"mode\":\"stun\",\"key\":\"" + r.Key +
                                        "\",\"stun_size\":[100,200],\"emit_pn_random\":false}");
  // Decoding the short form must give an equal record, which proves that the omitted keys come
  // back as the same unset values.
  auto r2 = decode<ProfileJSON>(jsonCompact(toJson(r)));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, r);
}

}  // namespace
}  // namespace pellux::wgcore::obfs
