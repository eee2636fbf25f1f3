// testbrain: a backend for tests and the demo. It speaks the backend side
// of the request envelope (registrations and sealed commands), signs node
// configurations and other records with a test Ed25519 key, and answers the
// core's commands as a scenario file says. The scenario is read again for
// every request, so a test can change the backend's behaviour while it
// runs (write it to a temporary file and rename it over the old one).
//
// Scenario (JSON object, every key optional):
//
//   "config"    node configuration signed into "get_key" and "change_server"
//               answers (without one those commands are refused "no_config")
//   "nodes"     [{"control": testnode control socket path, "allowed_ips":
//               [prefixes], default the config's "address"}]: with every
//               "get_key" and "change_server" answer the requesting client's
//               key ("pubkey" of the arguments) is added as a peer at each
//               of these running testnodes, with the preshared key handed
//               out (none unless it is 32 bytes)
//   "change_config"  node configuration of "change_server" answers instead of
//               "config" (another server for a server change); "get_key"
//               with the key of the last "change_server" answers it too, as
//               a backend keeps a key on the server it was moved to
//   "domains"   API fronts signed into the "api_domains" answer
//   "health"    health settings of the "main" answer
//   "lists"     "data" of the "service_lists" answer, and of the
//               "activate_mode" answer (which has no data without it)
//   "update"    update manifest signed into the "check_version" answer
//   "dns"       {"name": "IPv4" | [records]}: the A record, or the "Answer"
//               list as given, served at GET /dns-query
//   "front"     a behaviour (below, transport actions only) applied to every
//               POST before the envelope is opened
//   "commands"  {"<command>" | "register" | "*": behaviour}; a command's own
//               entry wins over "*"
//   "downloads" {"/dl/<name>": download}: files served at GET /dl/<name>
//   "reports"   a behaviour (transport actions only) of the error-report
//               endpoint POST /api/<project>/envelope/
//
// Download:
//
//   "file"       the file served
//   "status"     answer only this HTTP status (with "location" as Location)
//   "swap"       a second file whose bytes replace the first's from the
//                middle on (the file changed while it was being fetched)
//   "cut_at"     close the connection after this many bytes
//   "extra"      this many bytes more than the file has
//   "chunked"    true: no Content-Length (chunked transfer)
//   "rate"       bytes per second (default: as fast as possible)
//
// Behaviour:
//
//   "action"     "answer" (default); "drop": the connection is closed before
//                the answer's body; "status": only the HTTP status below;
//                "garbage": status 200 with bytes that are no envelope;
//                "oversize": status 200 with "size" bytes
//   "status"     HTTP status for "status" (default 503)
//   "size"       body size for "oversize"
//   "delay_ms"   wait before answering
//   "ok", "error", "message"   the answer's fields (a refusal: "ok": false)
//   "data"       replaces the data the backend would send
//   "plaintext"  sealed as it is instead of a JSON answer
//   "sign"       "good" (default) or "bad": signature of signed records
//   "psk"        "valid" (default), "absent" or "short" (31 bytes)
//
// Journal: one JSON object per line for every request that opened:
// {"kind": "register", "hwid", "install_id", "platform", "app_version",
//  "device_id", "host", "x_app_version"}, {"kind": "command", "cmd",
// "args", "device_id", "host", "x_app_version"}, {"kind": "download",
// "path"}, or {"kind": "report", "project", "auth", "content_type",
// "header", "item", "event"} (an envelope taken apart).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace pellux::testbrain {

// TEST-ONLY key material, generated fresh.
struct KeySet {
  Bytes registrationPrivate;  // X25519
  Bytes registrationPublic;
  Bytes signingPrivate;  // Ed25519 seed
  Bytes signingPublic;
};
KeySet generateKeys();

// Standard base64 of the Ed25519 signature of `message`.
std::string sign(const Bytes& signingSeed, std::string_view message);
// {"payload", "sig"} of a JSON payload; `corrupt` breaks the signature.
OrderedJson signedBlob(const Bytes& signingSeed, const std::string& payloadJson, bool corrupt);

struct BackendOptions {
  Bytes registrationPrivate;
  Bytes signingPrivate;
  std::string envelopeSalt;
  std::string scenarioPath;  // "" = defaults only
  std::string journalPath;   // "" = none
  std::string statePath;     // registrations kept across restarts; "" = memory only
};

struct Reply {
  int status = 200;
  std::string body;
  bool drop = false;  // close the connection before the body
};

// How one GET /dl/<name> is answered.
struct DownloadPlan {
  int status = 200;
  std::string location;  // Location header of a status-only answer
  std::string content;   // the bytes served (status 200)
  int64_t cutAt = -1;    // close the connection after this many bytes
  bool chunked = false;
  int64_t rate = 0;  // bytes per second, 0: unlimited
};

class Backend {
 public:
  explicit Backend(BackendOptions options);

  // One POST /v1/x. `host` and `appVersion` are the request's "Host" and
  // "X-App-Version" headers (for the journal).
  Reply handle(const std::string& body, const std::string& host, const std::string& appVersion);
  // One GET /dns-query: the JSON answer for an A query of `name`.
  std::string dnsAnswer(const std::string& name);
  // One GET of a download path; a path the scenario does not list is 404.
  DownloadPlan download(const std::string& path);
  // One POST of an error-report envelope to `path` with its headers.
  Reply report(const std::string& path, const std::string& auth, const std::string& contentType,
               const std::string& body);

  OrderedJson scenario() const;
  // Requests seen so far (the journal's lines).
  std::vector<OrderedJson> journal() const;

 private:
  Reply handleRegister(const std::string& body, OrderedJson entry);
  Reply handleCommand(const std::string& body, OrderedJson entry);
  Reply answerCommand(const std::string& cmd, const OrderedJson& args, const OrderedJson& behaviour,
                      const OrderedJson& scenario);
  // Adds the client of "pubkey" in `args` at the scenario's "nodes"; the
  // peer's allowed addresses default to the "address" of `config`, the
  // configuration handed out.
  void addPeerAtNodes(const OrderedJson& scenario, const OrderedJson& config,
                      const OrderedJson& args, const Bytes& psk);
  void record(OrderedJson entry);
  void saveState();

  BackendOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Bytes> devices_;  // device id text -> device secret
  std::vector<OrderedJson> journal_;
  std::string changedKey_;  // "pubkey" of the last "change_server"; mu_
};

}  // namespace pellux::testbrain
