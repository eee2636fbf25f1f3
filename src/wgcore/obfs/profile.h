// Masking profiles: the mode table, the two JSON records of the node
// configuration that carry masking settings (ProfileJSON under "obfs",
// FullProfile under "obfs_profile"), the built-in full profile, the rules that
// decide whether an override from the backend is taken, and the derivation of
// one mode's Profile.
//
// Errors of this library begin with "obfs: "; the checks of a full-profile
// override begin with "obfs profile: ".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/result.h"

namespace pellux::wgcore::obfs {

// Wire family. Other values can occur in a Profile before it is checked.
enum class Mode : uint8_t { QUIC = 1, STUN = 2 };
// "quic", "stun", or "unknown".
const char* ToString(Mode m);

// The mode table.
inline constexpr int kModeQuicMain = 0;
inline constexpr int kModeQuicV2 = 1;
inline constexpr int kModeLegacy = 2;
inline constexpr int kModeStun = 3;
inline constexpr int kModeCount = 4;
// "quic_main", "quic_v2", "legacy", "stun"; nullptr for other numbers.
const char* ModeName(int mode);

// Accepted QUIC version numbers.
inline constexpr uint32_t kVersion1 = 1;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

// A mode number from its decimal text or one of its names (any case, white
// space around ignored): "obfs: unknown mode ..." otherwise.
Result<int> ModeID(std::string_view text);

// An inclusive range of two ints ("pair of int" in JSON: [low, high]).
struct IntPair {
  int Lo = 0;
  int Hi = 0;
  bool zero() const { return Lo == 0 && Hi == 0; }
  bool operator==(const IntPair&) const = default;
};

// A padding bucket: packets whose draw in 0..99 is below Percent (and not
// below an earlier bucket's) get Bytes of padding.
struct PadBucket {
  int Percent = 0;
  int Bytes = 0;
  bool operator==(const PadBucket&) const = default;
};

// The resolved settings of one mode.
struct Profile {
  std::string Name;
  obfs::Mode Mode{};
  uint32_t Version = 0;  // written into long headers
  int CIDLen = 0;        // the node's own identifier length; fallback length of short packets
  int DCIDMin = 0, DCIDMax = 0;  // client's destination identifier length range
  int SCIDMin = 0, SCIDMax = 0;  // client's source identifier length range
  bool PadHandshakeOff = false;  // handshake packets are not padded to a random size
  std::vector<PadBucket> PadBuckets;
  bool PadTransportOn = false;           // buckets also apply after the first transport packets
  int MinSize = 0, MaxSize = 0;          // total size of QUIC-like handshake packets
  int STUNMinSize = 0, STUNMaxSize = 0;  // total size of STUN-like handshake messages
  int KeepaliveMinSize = 0, KeepaliveMaxSize = 0;  // total size of keepalive packets
  IntPair PadTransport;     // padding of later transport packets when buckets do not apply
  int FirstNPadding = 0;    // how many transport packets of a session count as "first"
  int MTUBudget = 0;        // largest total size padding may make a packet
  int InnerMTUCap = 0;      // carried and checked only
  bool PNCounter = false;   // packet numbers count up from a random start (else random)
  int KeyPhaseEvery = 0;    // key-phase bit flips every this many transport packets; < 1: random
  bool KeepConnID = false;  // the client keeps its destination identifier across handshakes
  bool SpinRandom = false;  // spin bit random (else 0)
  std::array<uint8_t, 32> Key{};  // ChaCha20 key; its first 16 bytes are the AES-128 key

  bool operator==(const Profile&) const = default;
};

// Fills unset fields with the resolved defaults.
Profile Defaults(Profile p);

// The acceptance rules of a Profile whose defaults are filled; their messages
// begin with "obfs: ".
Result<void> CheckProfile(const Profile& p);

// JSON form of the mode_pool entries: a mode number or name.
struct ModeRef {
  int ID = 0;
  bool operator==(const ModeRef&) const = default;
};

// JSON form of the "mode" of ProfileJSON: empty, "quic" or a table name.
struct ModeString {
  std::string Name;
  bool operator==(const ModeString&) const = default;
};

// The per-node masking record (the node configuration's "obfs"). The tunnel
// takes only Key from it; the settings come from the full profile.
struct ProfileJSON {
  ModeString Mode;
  std::string Key;  // standard base64 of 32 bytes
  uint32_t ProtocolVersion = 0;
  int CIDLen = 0;
  IntPair EmitPadHandshake;  // "emit_pad_handshake": handshake size range
  IntPair QUICSize;          // fallback of the above
  IntPair STUNSize;
  IntPair EmitPad;        // "emit_pad": keepalive size range
  IntPair KeepaliveSize;  // fallback of the above
  IntPair EmitPadTransport;
  int EmitFirstNPadding = 0;
  int EmitMTUBudget = 0;
  int EmitInnerMTUCap = 0;
  std::optional<bool> EmitPNRandom;
  int EmitKeyPhaseEvery = 0;
  std::optional<bool> RotateLocalConnID;
  std::string SpinMode;  // "", "off" or "random"
  int TimingProfileVersion = 0;
  int EmitProfileVersion = 0;
  int TimingRetransmitBase = 0;

  // The Profile this record describes.
  Result<obfs::Profile> Profile() const;

  bool operator==(const ProfileJSON&) const = default;
};

// Parameters of one mode in the full profile.
struct ModeParams {
  std::string Name;  // carried only: the name comes from the mode table
  uint32_t ProtocolVersion = 0;
  IntPair DCIDDraw;
  IntPair SCIDDraw;
  bool RotateLocalConnID = false;
  IntPair InitialSize;
  IntPair STUNSize;
  bool EmitPadHandshake = false;
  bool EmitPadTransport = false;
  int EmitFirstNPadding = 0;
  std::vector<PadBucket> PadBuckets;  // [cumulative percent, bytes]
  bool EmitPNRandom = false;
  int EmitKeyPhaseEvery = 0;
  std::string SpinMode;
  int EmitMTUBudget = 0;

  bool operator==(const ModeParams&) const = default;
};

struct Timing {
  int TimingProfileVersion = 0;
  int TimingRetransmitBaseMS = 0;
  int PersistentKeepaliveSec = 0;
  IntPair KeepalivePad;  // keepalive packet size range
  int MTU = 0;
  bool operator==(const Timing&) const = default;
};

struct Hop {
  bool HopEnabled = false;
  int HopFirstHandshakeMS = 0;
  int HopSilenceTimeoutMS = 0;
  int HopFailThreshold = 0;
  bool HopOnNoHandshake = false;
  int HopProbeTimeoutMS = 0;
  bool operator==(const Hop&) const = default;
};

// The link-health section of the masking profile.
struct Health {
  int PollIntervalMS = 0;
  int HandshakeLookbackMS = 0;
  int HandshakeStaleMS = 0;
  std::vector<int> RequireRxModes;
  int RxMinBytes = 0;
  int RepairAttempts = 0;
  int RepairDelayMS = 0;
  bool operator==(const Health&) const = default;
};

// The masking profile document (the node configuration's "obfs_profile").
struct FullProfile {
  int ObfsProfileVersion = 0;
  std::vector<ModeRef> ModePool;
  std::map<std::string, ModeParams> Modes;  // keyed by decimal mode number
  obfs::Timing Timing;
  obfs::Hop Hop;
  obfs::Health Health;

  // The checks an override must pass; messages begin with "obfs profile: ".
  Result<void> Validate() const;
  // The Profile of mode `mode` with masking key `key` (32 bytes).
  Result<obfs::Profile> ProfileFor(int mode, ByteView key) const;

  bool operator==(const FullProfile&) const = default;
};

// The built-in full profile.
const FullProfile& Builtin();

struct EffectiveProfile {
  FullProfile Profile;
  std::optional<Error> Refused;  // why an override was not taken
};
// The full profile in force: `override` when it is given and passes the
// checks, else the built-in one (with the reason when one was given).
EffectiveProfile Effective(const std::optional<FullProfile>& override);

// The derivation of one mode's Profile from its parameters; messages carry no
// prefix of their own (acceptance messages keep their "obfs: ").
Result<Profile> DeriveProfile(int mode, const ModeParams& params, ByteView key,
                              const obfs::Timing& timing);

// JSON. Decoding follows the tolerant reader of base/json_decode.h; mode
// references and names that do not resolve are errors ("obfs: unknown mode
// ..."). Encoding leaves out the keys the formats mark as omitted when empty.
void decodeJson(const Json& j, IntPair& out, JsonDecoder& d);
void decodeJson(const Json& j, PadBucket& out, JsonDecoder& d);
void decodeJson(const Json& j, ModeRef& out, JsonDecoder& d);
void decodeJson(const Json& j, ModeString& out, JsonDecoder& d);
void decodeJson(const Json& j, ProfileJSON& out, JsonDecoder& d);
void decodeJson(const Json& j, ModeParams& out, JsonDecoder& d);
void decodeJson(const Json& j, Timing& out, JsonDecoder& d);
void decodeJson(const Json& j, Hop& out, JsonDecoder& d);
void decodeJson(const Json& j, Health& out, JsonDecoder& d);
void decodeJson(const Json& j, FullProfile& out, JsonDecoder& d);

OrderedJson toJson(const ProfileJSON& p);
OrderedJson toJson(const FullProfile& p);

}  // namespace pellux::wgcore::obfs
