// The Brain's command layer: registration, sealed commands and answers,
// the install id migration.
#include "core/brain/brain.h"

#include <fmt/format.h>

#include "core/host/identity.h"
#include "core/host/version.h"

namespace pellux::core {

namespace {

// The all-zero id marks a device not yet loaded or registered; ensure compares against it.
constexpr envelope::DeviceId kNoDevice{};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The registration answer's plaintext.
struct registrationData {
  std::string device_id;
  std::string short_id;
};
void decodeJson(const Json& j, registrationData& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "device_id", out.device_id);
  d.field(j, "short_id", out.short_id);
}
struct registrationAnswer {
  bool ok = false;
  registrationData data;
};
void decodeJson(const Json& j, registrationAnswer& out, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "ok", out.ok);
  d.field(j, "data", out.data);
}

}  // namespace

// The wrapped forms are reduced to the 36-character one first: "urn:uuid:" is 9 characters, so 45
// - 9 = 36, and two braces make 38. The prefix is matched in lower case only.
std::optional<envelope::DeviceId> parseUUID(std::string_view s) {
  if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Comparing the two truths rejects both a missing dash at 8, 13, 18 or 23 and a dash
      // anywhere else. The 32 characters left are checked as hex digits below.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  envelope::DeviceId out{};
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make a byte: "a3" gives 10 << 4 | 3 = 163.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

OrderedJson toJson(const brainResult& r) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = r.OK;
  if (r.Data) {
    auto data = jsonParseOrdered(*r.Data);
    // Data that does not parse becomes null, so the member still shows that the answer carried
    // data.
    out["data"] = data.ok() ? std::move(*data) : OrderedJson(nullptr);
  }
  if (!r.Error.empty()) out["error"] = r.Error;
  if (!r.Message.empty()) out["message"] = r.Message;
  return out;
}

// An absent or null "ok" counts as false, and absent or null texts stay empty. Parsing in order
// keeps the members of "data" in the backend's order when it is written out again.
Result<brainResult> decodeBrainResult(std::string_view text) {
  auto parsed = jsonParseOrdered(text);
  if (!parsed.ok()) return parsed.error();
  const OrderedJson& j = *parsed;
  if (!j.is_object()) return Error("cannot decode answer: want an object");
  brainResult r;
  auto str = [&j](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
      return Error(fmt::format("cannot decode answer: {} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("cannot decode answer: ok is not a bool");
    r.OK = it->get<bool>();
  }
  // A null "data" is kept as the text "null", which differs from an absent one, where `Data` has
  // no value.
  if (auto it = j.find("data"); it != j.end()) r.Data = jsonCompact(*it);
  PELLUX_TRY(str("error", r.Error));
  PELLUX_TRY(str("message", r.Message));
  return r;
}

// Tests only that the stored id is not empty; ensure registers again if that text is not a valid
// UUID.
bool Brain::Registered() const {
  return st_.Read([](const State& s) { return !s.DeviceID.empty(); });
}

// The id is checked three ways: in memory, in memory again under the registration lock, then in
// the store. Only when all three fail is there a network exchange.
Result<void> Brain::ensure(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (device_ != kNoDevice) return {};
  }
  // Concurrent first calls wait here for one registration instead of each
  // registering a device of its own.
  std::lock_guard registering(regMu_);
  // A unique_lock, because it has to be released before registration.
  std::unique_lock lock(mu_);
  // A caller that waited for `regMu_` finds here the id that the previous holder set.
  if (device_ != kNoDevice) return {};
  auto secret = sec_.Get("device-secret");
  if (!secret.ok()) return Error("device secret: " + secret.error().text());
  if (secret->size() != envelope::kDeviceSecretLen) {
    return Error(fmt::format("device secret: {} bytes, want {}", secret->size(),
                             envelope::kDeviceSecretLen));
  }
  auto keys = envelope::DeviceKeys(*secret, asBytes(deployment_.EnvelopeSalt));
  if (!keys.ok()) return keys.error();
  // Set before the id: a nonzero `device_` tells later callers that the keys are ready as well.
  keys_ = *keys;
  auto stored = st_.Read([](const State& s) { return s.DeviceID; });
  if (auto id = parseUUID(stored)) {
    device_ = *id;
    return {};
  }
  // registerDevice goes to the network and takes `mu_` itself, so holding it here would deadlock.
  // `regMu_` stays held until the registration ends.
  lock.unlock();
  return registerDevice(ctx, *secret);
}

Result<void> Brain::registerDevice(const Context& ctx, ByteView secret) {
  auto hwid = hardwareID();
  if (!hwid.ok()) return hwid.error();
  auto install = installID(sec_);
  if (!install.ok()) return install.error();

  OrderedJson request = OrderedJson::object();
  request["app_version"] = kCoreVersion;
  request["hwid"] = *hwid;
  request["install_id"] = *install;
  request["platform"] = "windows";
  request["secret"] = base64Encode(secret);
  auto sealed =
      envelope::SealRegister(deployment_.RegistrationPublicKey, asBytes(jsonCompact(request)));
  if (!sealed.ok()) return sealed.error();
  // The answer is opened with keys derived from the same secret that the request carries. They are
  // kept local until the registration has succeeded.
  auto keys = envelope::DeviceKeys(secret, asBytes(deployment_.EnvelopeSalt));
  if (!keys.ok()) return keys.error();

  auto answer = post(ctx, *sealed);
  if (!answer.ok()) return answer.error();
  // The answer is opened with the nonce of the request just sent, which ties it to this exchange.
  auto nonce = envelope::nonceOf(*sealed);
  if (!nonce.ok()) return nonce.error();
  auto plain = keys->OpenResponse(*answer, *nonce);
  if (!plain.ok()) return plain.error();

  registrationAnswer reply;
  if (!decodeJsonText(asChars(*plain), reply).ok() || !reply.ok) {
    return Error("registration refused");
  }
  // The id is checked before memory or store changes, so a malformed one leaves the device
  // unregistered.
  auto id = parseUUID(reply.data.device_id);
  if (!id) return Error("invalid UUID format");
  {
    // Id and keys change under one lock, so Call cannot copy a new id with old keys.
    std::lock_guard lock(mu_);
    device_ = *id;
    keys_ = *keys;
  }
  log_.Add("device registered");
  return st_.Update([&reply](State& s) {
    s.DeviceID = reply.data.device_id;
    s.ShortID = reply.data.short_id;
    // The request already carried the install id, so a newly registered device has nothing left
    // for migrateIfNeeded to send.
    s.Migrated = true;
  });
}

Result<brainResult> Brain::Call(const Context& ctx, std::string_view command,
                                const OrderedJson& args) {
  // After this succeeds `keys_` holds a value, which the dereference below relies on.
  PELLUX_TRY(ensure(ctx));
  OrderedJson request = OrderedJson::object();
  request["args"] = args;
  request["cmd"] = command;
  std::optional<envelope::Keys> keys;
  envelope::DeviceId device{};
  {
    std::lock_guard lock(mu_);
    keys = keys_;
    device = device_;
  }
  Bytes sealed = keys->SealRequest(device, clock_.now(), asBytes(jsonCompact(request)));
  auto answer = post(ctx, sealed);
  // Told of success and failure alike, and before the early return: outages are measured between
  // the two.
  noteReach(answer.ok() ? nullptr : &answer.error());
  if (!answer.ok()) return answer.error();
  auto nonce = envelope::nonceOf(sealed);
  if (!nonce.ok()) return nonce.error();
  auto plain = keys->OpenResponse(*answer, *nonce);
  if (!plain.ok()) return Error::wrap("answer does not open", plain.error());
  return decodeBrainResult(asChars(*plain));
}

// Failures are silent and leave `Migrated` false, so the next successful connect tries again.
void Brain::migrateIfNeeded(const Context& ctx) {
  auto [device, migrated] =
      st_.Read([](const State& s) { return std::make_pair(s.DeviceID, s.Migrated); });
  if (device.empty() || migrated) return;
  auto install = installID(sec_);
  if (!install.ok()) return;
  auto hwid = hardwareID();
  OrderedJson args = OrderedJson::object();
  // A missing hardware id is sent as an empty string, whereas a missing install id ends the
  // attempt above.
  args["hwid"] = hwid.ok() ? *hwid : "";
  args["install_id"] = *install;
  auto result = Call(ctx, "migrate_install", args);
  if (!result.ok()) return;
  // "install_set" counts as done, so the migration is not repeated; any other refusal leaves it
  // pending.
  if (!result->OK && result->Error != "install_set") return;
  auto saved = st_.Update([](State& s) { s.Migrated = true; });
  if (!saved.ok()) log_.Add("state: {}", saved.error().text());
  log_.Add("install id migrated");
}

}  // namespace pellux::core
