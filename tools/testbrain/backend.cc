/*
 * Plays the backend from a scenario read afresh from disk, so replies can change between requests
 * without a restart. A POST enters through handle(), whose second byte picks registration or
 * command. Registration stores the client's secret under a new device id; a command looks that
 * secret up to open the request and seal the reply, so its device must be registered or loaded
 * from the state file first. Opened requests are journalled before their scripted delay or
 * failure, so a dropped reply still leaves a journal line. One mutex guards the devices, the
 * journal and the last changed key, and is released before any scripted delay.
 */
#include "testbrain/backend.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "envelope/envelope.h"
#include "testbrain/node_control.h"

namespace pellux::testbrain {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Throws when the generator fails, since `b` would otherwise go out still zero-filled and be used
// as a key or an id.
Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return b;
}

// A fresh key pair of `type` as raw private and public bytes.
std::pair<Bytes, Bytes> rawKeyPair(int type) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("keygen");
  }
  // Takes ownership at once, so the key is freed on whichever path leaves the function.
  Pkey key(raw, EVP_PKEY_free);
  // Raw X25519 and Ed25519 keys are 32 bytes in both halves, and the Ed25519 private half is the
  // seed. A type with other sizes would not fit these buffers.
  Bytes priv(32), pub(32);
  size_t pl = 32, ql = 32;
  EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &pl);
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &ql);
  return {priv, pub};
}

// A file that cannot be opened reads as "", the same as an empty one, so callers cannot tell the
// two apart.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reads exactly 16 bytes from `b`, so the caller must have checked the length. The text is the key
// of `devices_`: registration and command lookup both format ids here, which keeps them
// comparable.
std::string uuidText(const uint8_t* b) {
  std::string hex = hexEncode(ByteView(b, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string newUUID() {
  Bytes b = randomBytes(16);
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return uuidText(b.data());
}

// A value of the wrong type counts as missing and gives the fallback, so a scenario typo does not
// throw here.
std::string str(const OrderedJson& j, const char* key, const std::string& fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only JSON integers count: 1.5 or "5" gives the fallback.
int64_t num(const OrderedJson& j, const char* key, int64_t fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

// The answer {"ok", "data", "error", "message"} with the behaviour's
// overrides applied.
OrderedJson answer(bool ok, const OrderedJson* data, const OrderedJson& behaviour) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = ok;
  // Applied before the data is chosen, because a refusal drops the command's own data below.
  if (auto it = behaviour.find("ok"); it != behaviour.end() && it->is_boolean()) {
    out["ok"] = it->get<bool>();
  }
  // Scripted data is sent even with a refusal, while the command's own data needs a final "ok" of
  // true. A behaviour of {"ok": false} alone therefore yields just {"ok": false}.
  if (auto it = behaviour.find("data"); it != behaviour.end()) {
    out["data"] = *it;
  } else if (data != nullptr && out["ok"] == true) {
    out["data"] = *data;
  }
  for (const char* key : {"error", "message"}) {
    if (auto it = behaviour.find(key); it != behaviour.end()) out[key] = *it;
  }
  return out;
}

}  // namespace

KeySet generateKeys() {
  KeySet k;
  std::tie(k.registrationPrivate, k.registrationPublic) = rawKeyPair(EVP_PKEY_X25519);
  std::tie(k.signingPrivate, k.signingPublic) = rawKeyPair(EVP_PKEY_ED25519);
  return k;
}

// Ed25519 does its own hashing and needs the whole message at once, hence the null digest and the
// one-shot EVP_DigestSign. A seed of the wrong length gives no key and ends in the throw.
std::string sign(const Bytes& signingSeed, std::string_view message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signingSeed.data(),
                                        signingSeed.size()),
           EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  size_t len = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("ed25519 sign");
  }
  return base64Encode(sig);
}

OrderedJson signedBlob(const Bytes& signingSeed, const std::string& payloadJson, bool corrupt) {
  std::string sig = sign(signingSeed, payloadJson);
  if (corrupt) {
    auto raw = *base64Decode(sig);
    // Flips a single bit, so the signature keeps its 64 bytes and its valid base64, and only
    // verification fails.
    raw[10] ^= 0x01;
    sig = base64Encode(raw);
  }
  OrderedJson blob = OrderedJson::object();
  // The signature covers the JSON text itself, not its base64. A verifier has to check the decoded
  // bytes as they are, since serialising the JSON again could change them.
  blob["payload"] = base64Encode(asBytes(payloadJson));
  blob["sig"] = sig;
  return blob;
}

Backend::Backend(BackendOptions options) : options_(std::move(options)) {
  if (options_.statePath.empty()) return;
  auto saved = jsonParseOrdered(readFile(options_.statePath));
  if (!saved.ok() || !saved->is_object()) return;
  // Entries that are not base64 strings are skipped, and the remaining devices still load. No lock
  // is needed while the object is under construction.
  for (auto it = saved->begin(); it != saved->end(); ++it) {
    if (!it->is_string()) continue;
    if (auto secret = base64Decode(it->get<std::string>())) devices_[it.key()] = *secret;
  }
}

// A missing, unparsable or non-object file acts as an empty scenario, not as an error. Needs no
// lock, because `options_` does not change after construction.
OrderedJson Backend::scenario() const {
  if (options_.scenarioPath.empty()) return OrderedJson::object();
  auto parsed = jsonParseOrdered(readFile(options_.scenarioPath));
  if (!parsed.ok() || !parsed->is_object()) return OrderedJson::object();
  return *parsed;
}

// Returns a copy, so the caller can walk it while other requests append.
std::vector<OrderedJson> Backend::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

void Backend::record(OrderedJson entry) {
  std::lock_guard lock(mu_);
  // File and vector are written under one lock, which keeps their order the same. The stream
  // closes at the end of this block, so the line is flushed before record() returns.
  if (!options_.journalPath.empty()) {
    std::ofstream f(options_.journalPath, std::ios::app);
    f << jsonCompact(entry) << "\n";
  }
  journal_.push_back(std::move(entry));
}

// The caller must hold `mu_`: this walks `devices_`, and locking the non-recursive mutex again
// here would deadlock.
void Backend::saveState() {
  if (options_.statePath.empty()) return;
  OrderedJson out = OrderedJson::object();
  for (const auto& [id, secret] : devices_) out[id] = base64Encode(secret);
  std::string tmp = options_.statePath + ".tmp";
  {
    // The inner block closes the stream before the rename, so the state file is replaced by a
    // fully flushed one and not by a half-written one.
    std::ofstream f(tmp, std::ios::trunc);
    f << jsonCompact(out);
  }
  std::rename(tmp.c_str(), options_.statePath.c_str());
}

std::string Backend::dnsAnswer(const std::string& name) {
  OrderedJson dns = scenario().value("dns", OrderedJson::object());
  std::string key = name;
  // Scenario names carry no trailing dot: a query for "a.example." looks up "a.example", and the
  // record gets the dot back.
  if (!key.empty() && key.back() == '.') key.pop_back();
  OrderedJson out = OrderedJson::object();
  out["Status"] = 0;
  out["Answer"] = OrderedJson::array();
  if (auto it = dns.find(key); it != dns.end() && it->is_string()) {
    out["Answer"].push_back({{"name", key + "."}, {"type", 1}, {"TTL", 60}, {"data", *it}});
  } else if (it != dns.end() && it->is_array()) {
    out["Answer"] = *it;  // records as given (other types, malformed data)
  } else {
    // Status 3 is NXDOMAIN. An entry that is neither a string nor an array ends here too.
    out["Status"] = 3;
  }
  return jsonCompact(out);
}

namespace {
// Declared early because report() and handle() call it before its definition; both unnamed blocks
// are the same namespace.
bool transportAction(const OrderedJson& behaviour, Reply& out);
}  // namespace

DownloadPlan Backend::download(const std::string& path) {
  DownloadPlan plan;
  record({{"kind", "download"}, {"path", path}});
  OrderedJson d = scenario().value("downloads", OrderedJson::object()).value(path, OrderedJson());
  if (!d.is_object()) {
    plan.status = 404;
    return plan;
  }
  // A "status" entry wins over "file", and its content stays empty. A value that is not an integer
  // becomes 404.
  if (d.contains("status")) {
    plan.status = static_cast<int>(num(d, "status", 404));
    plan.location = str(d, "location");
    return plan;
  }
  plan.content = readFile(str(d, "file"));
  if (d.contains("swap")) {
    std::string other = readFile(str(d, "swap"));
    size_t half = plan.content.size() / 2;
    // Swaps only when the second file is at least as long, so the size stays the same. For a
    // 10-byte file, bytes 0 to 4 are kept and bytes 5 to 9 come from the other file; a shorter one
    // leaves the content alone.
    if (other.size() >= plan.content.size()) {
      plan.content.replace(half, std::string::npos, other.substr(half, plan.content.size() - half));
    }
  }
  // Comes after the swap, so the padding does not shift the midpoint.
  plan.content.append(static_cast<size_t>(num(d, "extra", 0)), 'x');
  // The cut, like the chunking and the rate, is only recorded in the plan; whoever sends the reply
  // has to carry it out. -1 stands for no cut.
  plan.cutAt = num(d, "cut_at", -1);
  plan.chunked = d.value("chunked", false);
  plan.rate = num(d, "rate", 0);
  return plan;
}

Reply Backend::report(const std::string& path, const std::string& auth,
                      const std::string& contentType, const std::string& body) {
  Reply out;
  if (auto behaviour = scenario().value("reports", OrderedJson()); behaviour.is_object()) {
    // Returns before record(), so a report that is dropped or failed by script leaves no journal
    // line.
    if (transportAction(behaviour, out)) return out;
  }
  // The envelope: a header line, an item header line, the item, a newline.
  OrderedJson entry = {
      {"kind", "report"}, {"path", path}, {"auth", auth}, {"content_type", contentType}};
  std::istringstream lines(body);
  std::string header, item;
  std::getline(lines, header);
  std::getline(lines, item);
  auto h = jsonParseOrdered(header);
  auto i = jsonParseOrdered(item);
  // getline strips both newlines, so each line counts one more: a 20-byte header and a 30-byte
  // item put the payload at offset 52. If the second newline is missing, the offset passes the end
  // of the body, and the check below refuses it before substr could throw.
  size_t payloadAt = header.size() + 1 + item.size() + 1;
  if (!h.ok() || !i.ok() || !i->is_object() || payloadAt > body.size()) {
    out.status = 400;
    return out;
  }
  size_t length = static_cast<size_t>(i->value("length", int64_t{0}));
  auto event = jsonParseOrdered(std::string_view(body).substr(payloadAt, length));
  // The declared length must account for the whole body: payload at 52 and length 100 require 153
  // bytes, the last one a newline.
  if (!event.ok() || body.size() != payloadAt + length + 1 || body.back() != '\n') {
    out.status = 400;
    return out;
  }
  entry["header"] = *h;
  entry["item"] = *i;
  entry["event"] = *event;
  record(std::move(entry));
  out.body = R"({"id":")" + event->value("event_id", std::string()) + R"("})";
  return out;
}

Reply Backend::handle(const std::string& body, const std::string& host,
                      const std::string& appVersion) {
  // The front's own behaviour comes before anything is opened.
  if (auto front = scenario().value("front", OrderedJson()); front.is_object()) {
    // A front behaviour that only delays falls through to normal handling; one that ends the
    // request leaves nothing in the journal.
    Reply out;
    if (transportAction(front, out)) return out;
  }
  OrderedJson entry = OrderedJson::object();
  entry["host"] = host;
  entry["x_app_version"] = appVersion;
  // Bodies too short to have a kind byte go to handleCommand(), whose length check refuses them.
  if (body.size() >= 2 && static_cast<uint8_t>(body[1]) == envelope::kKindRegister) {
    return handleRegister(body, std::move(entry));
  }
  return handleCommand(body, std::move(entry));
}

namespace {

// The behaviour for `name`: its own entry, else "*", else the default.
OrderedJson behaviourFor(const OrderedJson& scenario, const std::string& name) {
  OrderedJson commands = scenario.value("commands", OrderedJson::object());
  // The entry found is used whole and not merged with "*": if "*" sets a delay and "main" only
  // sets "ok", "main" has no delay.
  if (auto it = commands.find(name); it != commands.end() && it->is_object()) return *it;
  if (auto it = commands.find("*"); it != commands.end() && it->is_object()) return *it;
  return OrderedJson::object();
}

// Applies delay and the transport-level actions; true when `out` is final.
bool transportAction(const OrderedJson& behaviour, Reply& out) {
  // Sleeps on the calling thread and applies to ordinary answers as well. Callers must not hold
  // `mu_` here, or other requests would stall for the delay.
  if (int64_t delay = num(behaviour, "delay_ms", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  std::string action = str(behaviour, "action", "answer");
  if (action == "drop") {
    out.drop = true;
    return true;
  }
  if (action == "status") {
    out.status = static_cast<int>(num(behaviour, "status", 503));
    return true;
  }
  if (action == "garbage") {
    Bytes junk = randomBytes(200);
    out.body.assign(junk.begin(), junk.end());
    return true;
  }
  if (action == "oversize") {
    // The default size is 9 << 20, that is 9437184 bytes.
    out.body.assign(static_cast<size_t>(num(behaviour, "size", 9 << 20)), 'x');
    return true;
  }
  // "answer" and unknown actions both mean that the caller builds the normal reply.
  return false;
}

}  // namespace

Reply Backend::handleRegister(const std::string& body, OrderedJson entry) {
  Reply out;
  auto opened = envelope::OpenRegister(options_.registrationPrivate, asBytes(body));
  if (!opened.ok()) {
    out.status = 400;
    out.body = opened.error().text();
    return out;
  }
  auto request = jsonParseOrdered(asChars(opened->plaintext));
  if (!request.ok() || !request->is_object()) {
    out.status = 400;
    return out;
  }
  auto secret = base64Decode(str(*request, "secret"));
  // The client chooses this secret, and its later commands are opened with keys made from it, so
  // another length is refused before anything is stored.
  if (!secret || secret->size() != 32) {
    out.status = 400;
    return out;
  }
  OrderedJson scenario = this->scenario();
  OrderedJson behaviour = behaviourFor(scenario, "register");
  entry["kind"] = "register";
  for (const char* key : {"hwid", "install_id", "platform", "app_version"}) {
    entry[key] = str(*request, key);
  }
  std::string id = newUUID();
  bool accepted = behaviour.value("ok", true);
  entry["device_id"] = accepted ? id : "";
  // Called without the lock, because record() takes `mu_` itself.
  record(entry);
  // Leaves before the device is stored: the journal shows an id, but commands that use it get 403.
  if (transportAction(behaviour, out)) return out;

  // The short id takes the first six characters: "1a2b3c4d-..." gives "T-1a2b3c".
  OrderedJson data = {{"device_id", id}, {"short_id", fmt::format("T-{}", id.substr(0, 6))}};
  OrderedJson reply = answer(true, &data, behaviour);
  // Stored and saved before the reply is returned, so the client's first command already finds its
  // device. saveState() relies on this lock.
  if (accepted) {
    std::lock_guard lock(mu_);
    devices_[id] = *secret;
    saveState();
  }
  std::string plain =
      behaviour.contains("plaintext") ? str(behaviour, "plaintext") : jsonCompact(reply);
  // A refusal is sealed too, with the secret from the request itself, so the client can read the
  // error although no device was stored.
  auto keys = envelope::DeviceKeys(*secret, asBytes(options_.envelopeSalt));
  Bytes sealed =
      keys->SealResponse(opened->nonce, std::chrono::system_clock::now(), asBytes(plain));
  out.body.assign(sealed.begin(), sealed.end());
  return out;
}

Reply Backend::handleCommand(const std::string& body, OrderedJson entry) {
  Reply out;
  // Checked before the kind byte and the device id in bytes 2 to 17 are read.
  if (body.size() < envelope::kMinRequestLen ||
      static_cast<uint8_t>(body[1]) != envelope::kKindRequest) {
    out.status = 400;
    out.body = "malformed";
    return out;
  }
  std::string device = uuidText(reinterpret_cast<const uint8_t*>(body.data()) + 2);
  Bytes secret;
  {
    // Copies the secret out and lets the lock go, since record() and answerCommand() lock `mu_`
    // again and a scripted delay may follow. An unknown device gets a plain-text 403, as there is
    // no secret to seal a reply with.
    std::lock_guard lock(mu_);
    auto it = devices_.find(device);
    if (it == devices_.end()) {
      out.status = 403;
      out.body = "unknown device";
      return out;
    }
    secret = it->second;
  }
  auto keys = envelope::DeviceKeys(secret, asBytes(options_.envelopeSalt));
  auto opened = keys->OpenRequest(asBytes(body), std::chrono::system_clock::now());
  if (!opened.ok()) {
    out.status = 400;
    out.body = opened.error().text();
    return out;
  }
  auto request = jsonParseOrdered(asChars(opened->plaintext));
  if (!request.ok() || !request->is_object()) {
    out.status = 400;
    return out;
  }
  std::string cmd = str(*request, "cmd");
  entry["kind"] = "command";
  entry["cmd"] = cmd;
  entry["args"] = request->value("args", OrderedJson(nullptr));
  entry["device_id"] = device;
  // Passes a copy, because `entry["args"]` is still needed for the answer below.
  record(entry);

  OrderedJson scenario = this->scenario();
  OrderedJson behaviour = behaviourFor(scenario, cmd);
  if (transportAction(behaviour, out)) return out;
  // Only the body of this result is used; a scripted status or drop has already returned above.
  Reply answered = answerCommand(cmd, entry["args"], behaviour, scenario);
  Bytes sealed =
      keys->SealResponse(opened->nonce, std::chrono::system_clock::now(), asBytes(answered.body));
  out.body.assign(sealed.begin(), sealed.end());
  return out;
}

Reply Backend::answerCommand(const std::string& cmd, const OrderedJson& args,
                             const OrderedJson& behaviour, const OrderedJson& scenario) {
  bool corrupt = str(behaviour, "sign", "good") == "bad";
  auto blob = [&](const OrderedJson& payload) {
    return signedBlob(options_.signingPrivate, jsonCompact(payload), corrupt);
  };
  OrderedJson data;
  bool ok = true;
  bool hasData = true;
  if (cmd == "get_key" || cmd == "change_server") {
    // A server change hands out "change_config" when the scenario has one,
    // and so does every later "get_key" with the key it was asked with.
    const std::string pubkey = args.is_object() ? str(args, "pubkey", "") : "";
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      // Stored before the comparison, so a "change_server" with a key matches itself. After a
      // change with K1, "get_key" with K1 counts as changed; a later change with K2 sends K1 back
      // to "config". A change without a key clears the memory, and an empty key does not match.
      if (cmd == "change_server") changedKey_ = pubkey;
      changed = !pubkey.empty() && pubkey == changedKey_;
    }
    const char* which = changed && scenario.contains("change_config") ? "change_config" : "config";
    if (!scenario.contains(which)) {
      ok = false;
      hasData = false;
    } else {
      data = blob(scenario[which]);
      std::string psk = str(behaviour, "psk", "valid");
      // With "short", the client receives 31 bytes while the nodes get no preshared key; with
      // "absent", neither side gets one.
      Bytes key = randomBytes(psk == "short" ? 31 : 32);
      if (psk == "valid" || psk == "short") data["preshared_key"] = base64Encode(key);
      // The client runs without a preshared key unless it got 32 bytes.
      addPeerAtNodes(scenario, scenario[which], args, psk == "valid" ? key : Bytes());
    }
  } else if (cmd == "api_domains") {
    data = blob({{"domains", scenario.value("domains", OrderedJson::array())}});
  } else if (cmd == "main") {
    data = {{"content", {{"health", scenario.value("health", OrderedJson::object())}}}};
  } else if (cmd == "service_lists") {
    data = scenario.value(
        "lists",
        OrderedJson{
            {"version", 1},
            {"data", {{"services", OrderedJson::array()}, {"ru_nets", OrderedJson::array()}}}});
  } else if (cmd == "activate_mode") {
    // The lists that go with the mode: the scenario's "lists", if any.
    hasData = scenario.contains("lists");
    if (hasData) data = scenario["lists"];
  } else if (cmd == "check_version") {
    // Without an update the data is an explicit null, so the reply still has a "data" field,
    // unlike "diag", which has none.
    data = scenario.contains("update") ? OrderedJson{{"signed", blob(scenario["update"])}}
                                       : OrderedJson(nullptr);
  } else if (cmd == "diag" || cmd == "migrate_install") {
    hasData = false;
  } else {
    ok = false;
    hasData = false;
  }
  OrderedJson reply = answer(ok, hasData ? &data : nullptr, behaviour);
  // Tests the command's own result, not the final "ok": a refusal scripted with "ok": false gets
  // no default error code.
  if (!ok && !behaviour.contains("error")) {
    reply["error"] = cmd == "get_key" || cmd == "change_server" ? "no_config" : "unknown_command";
    reply["message"] = "testbrain: nothing to answer";
  }
  Reply out;
  out.body = behaviour.contains("plaintext") ? str(behaviour, "plaintext") : jsonCompact(reply);
  return out;
}

void Backend::addPeerAtNodes(const OrderedJson& scenario, const OrderedJson& config,
                             const OrderedJson& args, const Bytes& psk) {
  auto nodes = scenario.find("nodes");
  if (nodes == scenario.end() || !nodes->is_array()) return;
  // Without a usable key the peers are skipped with a log line, and the client still receives its
  // configuration.
  auto pub = base64Decode(args.is_object() ? str(args, "pubkey") : "");
  if (!pub || pub->size() != 32) {
    std::fprintf(stderr, "testbrain: no client key to add at the nodes\n");
    return;
  }
  std::string address = config.is_object() ? str(config, "address") : "";
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    std::vector<std::string> allowed;
    // An "allowed_ips" array replaces the config's address even when it is empty.
    if (auto it = node.find("allowed_ips"); it != node.end() && it->is_array()) {
      for (const auto& ip : *it) {
        if (ip.is_string()) allowed.push_back(ip.get<std::string>());
      }
    } else if (!address.empty()) {
      allowed.push_back(address);
    }
    // A node that fails is only logged, and the loop goes on to the next. This runs before the
    // answer is built, so the peers are requested before the client learns its configuration.
    auto r = addNodePeer(str(node, "control"), *pub, psk, allowed);
    if (!r.ok()) std::fprintf(stderr, "testbrain: %s\n", r.error().text().c_str());
  }
}

}  // namespace pellux::testbrain
