// JSON forms of the masking records.
#include <limits>

#include "wgcore/obfs/profile.h"

namespace pellux::wgcore::obfs {

namespace {

// Member `key` of `obj` as an unsigned 32-bit number, when present and not null.
void u32Field(const Json& obj, const char* key, uint32_t& out, JsonDecoder& d) {
  // Reading into a signed 64-bit value lets the range check see -1 or 4294967296 before the
  // narrowing cast could wrap them.
  int64_t v = 0;
  d.field(obj, key, v);
  // A value that failed to decode leaves out as it was.
  if (!d.ok()) return;
  // v starts at 0, which is in range, so a value refused here came from a member that exists, and
  // obj.at(key) below finds it.
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
    d.pushKey(key);
    d.mismatch(obj.at(key), "uint32");
    d.pop();
    return;
  }
  out = static_cast<uint32_t>(v);
}

// Up to two ints from an array (a shorter array leaves zeros, a longer one's
// extra elements are ignored).
void decodeTwo(const Json& j, int& a, int& b, JsonDecoder& d) {
  // Anything but an array is a mismatch and leaves both ints untouched.
  if (!j.is_array()) return d.mismatch(j, "array");
  int* slots[2] = {&a, &b};
  // [5] sets a and leaves b alone; [5, 9, 7] gives 5 and 9. The d.ok() test ends the loop after a
  // bad first element, so the second is not tried.
  for (size_t i = 0; i < 2 && i < j.size() && d.ok(); ++i) {
    // A null element keeps whatever the int held before, as if it had been left out.
    if (j[i].is_null()) continue;
    d.pushIndex(i);
    decodeJson(j[i], *slots[i], d);
    d.pop();
  }
}

// The text a mode reference or name is read from: a string unquoted, any
// other token as written.
std::string tokenText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  // The number 3 becomes the text "3", so 3 and "3" take the same path through ModeID; null
  // becomes "null" and fails there.
  return jsonCompact(j);
}

// Writes the same two-element form that decodeTwo reads, low bound first.
OrderedJson pairJson(const IntPair& p) {
  return OrderedJson::array({p.Lo, p.Hi});
}

}  // namespace

void decodeJson(const Json& j, IntPair& out, JsonDecoder& d) {
  decodeTwo(j, out.Lo, out.Hi, d);
}

// [40, 16] reads as Percent 40 and Bytes 16.
void decodeJson(const Json& j, PadBucket& out, JsonDecoder& d) {
  decodeTwo(j, out.Percent, out.Bytes, d);
}

void decodeJson(const Json& j, ModeRef& out, JsonDecoder& d) {
  auto id = ModeID(tokenText(j));
  // On an unknown mode the error text is passed on unchanged and out.ID keeps its old value.
  if (!id.ok()) return d.fail(id.error().text());
  out.ID = *id;
}

void decodeJson(const Json& j, ModeString& out, JsonDecoder& d) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // "quic" names the wire family and is not an entry of the mode table, so it must be taken
    // before the lookup. The comparison is exact: other spellings go on to ModeID.
    if (s.empty() || s == "quic") {
      out.Name = s;
      return;
    }
  }
  auto id = ModeID(tokenText(j));
  if (!id.ok()) return d.fail(id.error().text());
  // Stores the table's own spelling, so the number 3 and the text "3" both end up as "stun".
  // ModeName gives nullptr outside the table, so this assignment relies on ModeID returning table
  // numbers.
  out.Name = ModeName(*id);
}

// The record is filled as written: key stays base64 text, and whether a pair's low bound is below
// its high bound is not looked at here.
void decodeJson(const Json& j, ProfileJSON& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "mode", out.Mode);
  d.field(j, "key", out.Key);
  u32Field(j, "protocol_version", out.ProtocolVersion, d);
  d.field(j, "cid_len", out.CIDLen);
  d.field(j, "emit_pad_handshake", out.EmitPadHandshake);
  d.field(j, "quic_size", out.QUICSize);
  d.field(j, "stun_size", out.STUNSize);
  d.field(j, "emit_pad", out.EmitPad);
  d.field(j, "keepalive_size", out.KeepaliveSize);
  d.field(j, "emit_pad_transport", out.EmitPadTransport);
  d.field(j, "emit_first_n_padding", out.EmitFirstNPadding);
  d.field(j, "emit_mtu_budget", out.EmitMTUBudget);
  d.field(j, "emit_inner_mtu_cap", out.EmitInnerMTUCap);
  // An optional keeps "not given" apart from an explicit false, a difference that toJson
  // preserves.
  d.field(j, "emit_pn_random", out.EmitPNRandom);
  d.field(j, "emit_key_phase_every", out.EmitKeyPhaseEvery);
  d.field(j, "rotate_local_conn_id", out.RotateLocalConnID);
  d.field(j, "spin_mode", out.SpinMode);
  d.field(j, "timing_profile_version", out.TimingProfileVersion);
  d.field(j, "emit_profile_version", out.EmitProfileVersion);
  d.field(j, "timing_retransmit_base", out.TimingRetransmitBase);
}

// The keys emit_pad_handshake and emit_pad_transport are booleans here, while ProfileJSON reads
// the same two keys as ranges, so the two decoders can't be merged.
void decodeJson(const Json& j, ModeParams& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "name", out.Name);
  u32Field(j, "protocol_version", out.ProtocolVersion, d);
  d.field(j, "dcid_draw", out.DCIDDraw);
  d.field(j, "scid_draw", out.SCIDDraw);
  d.field(j, "rotate_local_conn_id", out.RotateLocalConnID);
  d.field(j, "initial_size", out.InitialSize);
  d.field(j, "stun_size", out.STUNSize);
  d.field(j, "emit_pad_handshake", out.EmitPadHandshake);
  d.field(j, "emit_pad_transport", out.EmitPadTransport);
  d.field(j, "emit_first_n_padding", out.EmitFirstNPadding);
  d.field(j, "pad_buckets", out.PadBuckets);
  d.field(j, "emit_pn_random", out.EmitPNRandom);
  d.field(j, "emit_key_phase_every", out.EmitKeyPhaseEvery);
  d.field(j, "spin_mode", out.SpinMode);
  d.field(j, "emit_mtu_budget", out.EmitMTUBudget);
}

void decodeJson(const Json& j, Timing& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "timing_profile_version", out.TimingProfileVersion);
  d.field(j, "timing_retransmit_base_ms", out.TimingRetransmitBaseMS);
  d.field(j, "persistent_keepalive_sec", out.PersistentKeepaliveSec);
  d.field(j, "keepalive_pad", out.KeepalivePad);
  d.field(j, "mtu", out.MTU);
}

void decodeJson(const Json& j, Hop& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "hop_enabled", out.HopEnabled);
  d.field(j, "hop_first_handshake_ms", out.HopFirstHandshakeMS);
  d.field(j, "hop_silence_timeout_ms", out.HopSilenceTimeoutMS);
  d.field(j, "hop_fail_threshold", out.HopFailThreshold);
  d.field(j, "hop_on_nohandshake", out.HopOnNoHandshake);
  d.field(j, "hop_probe_timeout_ms", out.HopProbeTimeoutMS);
}

void decodeJson(const Json& j, Health& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "poll_interval_ms", out.PollIntervalMS);
  d.field(j, "handshake_lookback_ms", out.HandshakeLookbackMS);
  d.field(j, "handshake_stale_ms", out.HandshakeStaleMS);
  d.field(j, "require_rx_modes", out.RequireRxModes);
  d.field(j, "rx_min_bytes", out.RxMinBytes);
  d.field(j, "repair_attempts", out.RepairAttempts);
  d.field(j, "repair_delay_ms", out.RepairDelayMS);
}

void decodeJson(const Json& j, FullProfile& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "obfs_profile_version", out.ObfsProfileVersion);
  // Every pool entry goes through the mode lookup, null included (which is
  // then the unknown mode "null" rather than a silent mode 0).
  if (auto it = j.find("mode_pool"); it != j.end() && !it->is_null() && d.ok()) {
    // This member is walked by hand instead of through d.field, so the key has to be pushed and
    // popped here.
    d.pushKey("mode_pool");
    if (!it->is_array()) {
      d.mismatch(*it, "array");
    } else {
      // The list read replaces the old pool instead of being appended to it.
      out.ModePool.clear();
      for (size_t i = 0; i < it->size() && d.ok(); ++i) {
        ModeRef ref;
        decodeJson((*it)[i], ref, d);
        // After a failed lookup ref still goes in with ID 0 before d.ok() ends the loop, so the
        // pool means something only while d is ok.
        out.ModePool.push_back(ref);
      }
    }
    // Matches the push above for both the mismatch and the array branch; an early return between
    // them would leave the key on the decoder.
    d.pop();
  }
  // The keys of this map are not run through ModeID by this function, unlike the pool entries.
  d.field(j, "modes", out.Modes);
  d.field(j, "timing", out.Timing);
  d.field(j, "hop", out.Hop);
  d.field(j, "health", out.Health);
}

// Members at their empty value are left out, because a missing key decodes to that same value in a
// fresh record. The key is the exception and is written even when empty.
OrderedJson toJson(const ProfileJSON& p) {
  OrderedJson j = OrderedJson::object();
  if (!p.Mode.Name.empty()) j["mode"] = p.Mode.Name;
  j["key"] = p.Key;
  if (p.ProtocolVersion != 0) j["protocol_version"] = p.ProtocolVersion;
  if (p.CIDLen != 0) j["cid_len"] = p.CIDLen;
  auto pair = [&j](const char* key, const IntPair& v) {
    // A pair is dropped when both ends are zero; {0, 40} is written as [0, 40].
    if (!v.zero()) j[key] = pairJson(v);
  };
  auto num = [&j](const char* key, int v) {
    if (v != 0) j[key] = v;
  };
  pair("emit_pad_handshake", p.EmitPadHandshake);
  pair("quic_size", p.QUICSize);
  pair("stun_size", p.STUNSize);
  pair("emit_pad", p.EmitPad);
  pair("keepalive_size", p.KeepaliveSize);
  pair("emit_pad_transport", p.EmitPadTransport);
  num("emit_first_n_padding", p.EmitFirstNPadding);
  num("emit_mtu_budget", p.EmitMTUBudget);
  num("emit_inner_mtu_cap", p.EmitInnerMTUCap);
  // The test asks whether a value is present, not whether it is true, so an explicit false is
  // written out.
  if (p.EmitPNRandom) j["emit_pn_random"] = *p.EmitPNRandom;
  num("emit_key_phase_every", p.EmitKeyPhaseEvery);
  if (p.RotateLocalConnID) j["rotate_local_conn_id"] = *p.RotateLocalConnID;
  if (!p.SpinMode.empty()) j["spin_mode"] = p.SpinMode;
  num("timing_profile_version", p.TimingProfileVersion);
  num("emit_profile_version", p.EmitProfileVersion);
  num("timing_retransmit_base", p.TimingRetransmitBase);
  return j;
}

namespace {

// Booleans, emit_first_n_padding and emit_key_phase_every are written even when false or 0; the
// other members are dropped when empty or zero.
OrderedJson modeParamsJson(const ModeParams& m) {
  OrderedJson j = OrderedJson::object();
  if (!m.Name.empty()) j["name"] = m.Name;
  if (m.ProtocolVersion != 0) j["protocol_version"] = m.ProtocolVersion;
  if (!m.DCIDDraw.zero()) j["dcid_draw"] = pairJson(m.DCIDDraw);
  if (!m.SCIDDraw.zero()) j["scid_draw"] = pairJson(m.SCIDDraw);
  j["rotate_local_conn_id"] = m.RotateLocalConnID;
  if (!m.InitialSize.zero()) j["initial_size"] = pairJson(m.InitialSize);
  if (!m.STUNSize.zero()) j["stun_size"] = pairJson(m.STUNSize);
  j["emit_pad_handshake"] = m.EmitPadHandshake;
  j["emit_pad_transport"] = m.EmitPadTransport;
  j["emit_first_n_padding"] = m.EmitFirstNPadding;
  if (!m.PadBuckets.empty()) {
    OrderedJson b = OrderedJson::array();
    // The order of the buckets must survive, since bucketPad takes the first one whose percent
    // lies above the draw.
    for (const auto& pb : m.PadBuckets) b.push_back(OrderedJson::array({pb.Percent, pb.Bytes}));
    j["pad_buckets"] = std::move(b);
  }
  j["emit_pn_random"] = m.EmitPNRandom;
  j["emit_key_phase_every"] = m.EmitKeyPhaseEvery;
  if (!m.SpinMode.empty()) j["spin_mode"] = m.SpinMode;
  if (m.EmitMTUBudget != 0) j["emit_mtu_budget"] = m.EmitMTUBudget;
  return j;
}

}  // namespace

// Unlike the ProfileJSON form, the top-level members and sections are written even when empty or
// zero.
OrderedJson toJson(const FullProfile& p) {
  OrderedJson j = OrderedJson::object();
  j["obfs_profile_version"] = p.ObfsProfileVersion;
  // Starting from an explicit array makes an empty pool come out as [] and not as null; modes
  // below gets {} in the same way.
  OrderedJson pool = OrderedJson::array();
  // Modes go out as numbers whatever form they were read from, so "stun" comes back as 3.
  for (const auto& r : p.ModePool) pool.push_back(r.ID);
  j["mode_pool"] = std::move(pool);
  OrderedJson modes = OrderedJson::object();
  // std::map iterates in key order, so equal profiles give the same text.
  for (const auto& [k, m] : p.Modes) modes[k] = modeParamsJson(m);
  j["modes"] = std::move(modes);
  const auto& t = p.Timing;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // each entry here must keep the form {name, value}.
  j["timing"] = {{"timing_profile_version", t.TimingProfileVersion},
                 {"timing_retransmit_base_ms", t.TimingRetransmitBaseMS},
                 {"persistent_keepalive_sec", t.PersistentKeepaliveSec},
                 {"keepalive_pad", pairJson(t.KeepalivePad)},
                 {"mtu", t.MTU}};
  const auto& h = p.Hop;
  j["hop"] = {{"hop_enabled", h.HopEnabled},
              {"hop_first_handshake_ms", h.HopFirstHandshakeMS},
              {"hop_silence_timeout_ms", h.HopSilenceTimeoutMS},
              {"hop_fail_threshold", h.HopFailThreshold},
              {"hop_on_nohandshake", h.HopOnNoHandshake},
              {"hop_probe_timeout_ms", h.HopProbeTimeoutMS}};
  const auto& hl = p.Health;
  j["health"] = {{"poll_interval_ms", hl.PollIntervalMS},
                 {"handshake_lookback_ms", hl.HandshakeLookbackMS},
                 {"handshake_stale_ms", hl.HandshakeStaleMS},
                 {"require_rx_modes", hl.RequireRxModes},
                 {"rx_min_bytes", hl.RxMinBytes},
                 {"repair_attempts", hl.RepairAttempts},
                 {"repair_delay_ms", hl.RepairDelayMS}};
  return j;
}

}  // namespace pellux::wgcore::obfs
