// testnode: one WireGuard endpoint for tests and the demo — a device with a
// real UDP bind on one or more ports and a TUN interface with an address, in
// whatever network namespace it is started.
//
//   testnode genkey                 print a new private key (base64)
//   testnode pubkey                 read a private key on stdin, print its public key
//   testnode run CONFIG.json        run until SIGINT/SIGTERM
//
// CONFIG.json:
//   {
//     "private_key": "<base64>",
//     "listen_port": 51820,             // 0 or absent: any port
//     "extra_ports": [443, 8443],       // more ports to listen on (node role)
//     "tun": "wgnode0", "mtu": 1420, "address": "10.99.0.1/24",
//     "offloads": true,                 // TUN and UDP offloads where the kernel has them
//     "verbose": false,
//     "peers": [{"public_key": "<base64>", "preshared_key": "<base64>",
//                "endpoint": "192.0.2.1:51820", "allowed_ips": ["10.99.0.2/32"],
//                "persistent_keepalive": 0}],
//     "reality": {                      // client side: datagrams over the REALITY path
//       "public_key": "<base64url>", "short_id": "<hex>", "server_name": "www.example.com",
//       "port": 443, "client_id": "<uuid>"   // to the first peer's endpoint address
//     },
//     "report_handshake": false,        // print the time to the first handshake
//     "obfs": {                         // masking; absent: plain WireGuard
//       "role": "node",                 // "node" (default) or "client"
//       "mode": "quic_main",            // mode name or number; the node follows its clients
//       "key": "<base64 32 bytes>",
//       "profile": { ... }              // optional full masking profile (override)
//     },
//     "control": "/path/node.sock",     // the configuration protocol on a Unix socket (0600)
//     "nat_out": "veth0",               // forward, source NAT out of this interface
//     "dns": {"listen": "10.99.0.1",    // dnsmasq on this address answering
//             "hosts": {"web.test": "198.18.0.80"}}   // these names only
//   }
//
// "nat_out" and "dns" change the network namespace testnode runs in and are
// refused in the machine's initial one.
//
// Flags after CONFIG.json override the masking settings:
//   --obfs-role ROLE  --obfs-mode MODE  --obfs-key BASE64
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json_decode.h"
#include "core/tunnel/reality_bind.h"
#include "control.h"
#include "multi_port_bind.h"
#include "uplink.h"
#include "wgcore/conn/std_bind.h"
#include "wgcore/device/crypto.h"
#include "wgcore/device/device.h"
#include "wgcore/obfs/profile.h"
#include "wgcore/obfs/wrapper.h"
#include "wgcore/tun/native_tun.h"

extern char** environ;

namespace pellux::testnode {
namespace {

struct PeerConfig {
  std::string PublicKey, PresharedKey, Endpoint;
  std::vector<std::string> AllowedIPs;
  int64_t PersistentKeepalive = 0;
};

struct ObfsConfig {
  std::string Role = "node";
  std::string Mode = "quic_main";
  std::string Key;
  std::optional<wgcore::obfs::FullProfile> Profile;
};

struct RealityConfig {
  std::string PublicKey, ShortID, ServerName, ClientID;
  int64_t Port = 443;
};

struct DnsConfig {
  std::string Listen;
  std::map<std::string, std::string> Hosts;  // name -> IPv4
};

struct Config {
  std::string PrivateKey;
  int64_t ListenPort = 0;
  std::vector<int64_t> ExtraPorts;
  std::string Tun = "wgnode0";
  int64_t MTU = 1420;
  std::string Address;
  bool Offloads = true;
  bool Verbose = false;
  std::vector<PeerConfig> Peers;
  std::optional<ObfsConfig> Obfs;
  std::optional<RealityConfig> Reality;
  bool ReportHandshake = false;
  std::string Control;
  std::string NatOut;
  std::optional<DnsConfig> Dns;
};

void decodeJson(const Json& j, RealityConfig& r, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "public_key", r.PublicKey);
  d.field(j, "short_id", r.ShortID);
  d.field(j, "server_name", r.ServerName);
  d.field(j, "port", r.Port);
  d.field(j, "client_id", r.ClientID);
}

void decodeJson(const Json& j, DnsConfig& c, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "listen", c.Listen);
  d.field(j, "hosts", c.Hosts);
}

void decodeJson(const Json& j, PeerConfig& p, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "public_key", p.PublicKey);
  d.field(j, "preshared_key", p.PresharedKey);
  d.field(j, "endpoint", p.Endpoint);
  d.field(j, "allowed_ips", p.AllowedIPs);
  d.field(j, "persistent_keepalive", p.PersistentKeepalive);
}

void decodeJson(const Json& j, ObfsConfig& o, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "role", o.Role);
  if (auto it = j.find("mode"); it != j.end() && it->is_number_integer()) {
    o.Mode = std::to_string(it->get<int64_t>());
  } else {
    d.field(j, "mode", o.Mode);
  }
  d.field(j, "key", o.Key);
  d.field(j, "profile", o.Profile);
}

void decodeJson(const Json& j, Config& c, JsonDecoder& d) {
  if (!d.expectObject(j)) return;
  d.field(j, "private_key", c.PrivateKey);
  d.field(j, "listen_port", c.ListenPort);
  d.field(j, "extra_ports", c.ExtraPorts);
  d.field(j, "tun", c.Tun);
  d.field(j, "mtu", c.MTU);
  d.field(j, "address", c.Address);
  d.field(j, "offloads", c.Offloads);
  d.field(j, "verbose", c.Verbose);
  d.field(j, "peers", c.Peers);
  d.field(j, "obfs", c.Obfs);
  d.field(j, "reality", c.Reality);
  d.field(j, "report_handshake", c.ReportHandshake);
  d.field(j, "control", c.Control);
  d.field(j, "nat_out", c.NatOut);
  d.field(j, "dns", c.Dns);
}

// The masking wrapper of the configuration, or null without one.
Result<std::shared_ptr<wgcore::obfs::Wrapper>> makeWrapper(const ObfsConfig& o) {
  using namespace wgcore::obfs;
  Role role;
  if (o.Role == "node") {
    role = Role::Node;
  } else if (o.Role == "client") {
    role = Role::Client;
  } else {
    return Error("obfs: role must be node or client");
  }
  auto mode = ModeID(o.Mode);
  if (!mode.ok()) return mode.error();
  auto key = base64Decode(o.Key);
  if (!key || key->size() != 32) return Error("obfs: key must be 32 bytes, base64");
  EffectiveProfile eff = Effective(o.Profile);
  if (eff.Refused) std::fprintf(stderr, "testnode: %s\n", eff.Refused->text().c_str());
  auto prof = eff.Profile.ProfileFor(*mode, *key);
  if (!prof.ok()) return prof.error();
  auto w = Wrapper::New(role, *prof);
  if (!w.ok()) return w.error();
  return *w;
}

// base64 key -> the hex form of the configuration text.
Result<std::string> keyHex(const std::string& b64, const char* what) {
  auto raw = base64Decode(b64);
  if (!raw || raw->size() != 32) return Error(fmt::format("{}: not a base64 32-byte key", what));
  return hexEncode(*raw);
}

// Runs a program with fixed arguments (no shell).
Result<void> run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return Error("cannot start " + args[0]);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd;
    for (auto& a : args) cmd += a + " ";
    return Error("failed: " + cmd);
  }
  return {};
}

Result<std::string> configText(const Config& c) {
  std::string t;
  auto priv = keyHex(c.PrivateKey, "private_key");
  if (!priv.ok()) return priv.error();
  t += "private_key=" + *priv + "\n";
  t += fmt::format("listen_port={}\n", c.ListenPort);
  t += "replace_peers=true\n";
  for (const auto& p : c.Peers) {
    auto pub = keyHex(p.PublicKey, "public_key");
    if (!pub.ok()) return pub.error();
    t += "public_key=" + *pub + "\n";
    if (!p.PresharedKey.empty()) {
      auto psk = keyHex(p.PresharedKey, "preshared_key");
      if (!psk.ok()) return psk.error();
      t += "preshared_key=" + *psk + "\n";
    }
    if (!p.Endpoint.empty()) t += "endpoint=" + p.Endpoint + "\n";
    if (p.PersistentKeepalive > 0) {
      t += fmt::format("persistent_keepalive_interval={}\n", p.PersistentKeepalive);
    }
    t += "replace_allowed_ips=true\n";
    for (const auto& a : p.AllowedIPs) t += "allowed_ip=" + a + "\n";
  }
  return t;
}

int runNode(const std::string& path, const std::vector<std::string>& flags) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Config c;
  if (auto r = decodeJsonText(text, c); !r.ok()) {
    std::fprintf(stderr, "testnode: %s: %s\n", path.c_str(), r.error().text().c_str());
    return 2;
  }
  for (size_t i = 0; i < flags.size(); i += 2) {
    if (i + 1 >= flags.size()) {
      std::fprintf(stderr, "testnode: %s needs a value\n", flags[i].c_str());
      return 2;
    }
    if (!c.Obfs) c.Obfs.emplace();
    const std::string& v = flags[i + 1];
    if (flags[i] == "--obfs-role") {
      c.Obfs->Role = v;
    } else if (flags[i] == "--obfs-mode") {
      c.Obfs->Mode = v;
    } else if (flags[i] == "--obfs-key") {
      c.Obfs->Key = v;
    } else {
      std::fprintf(stderr, "testnode: unknown flag %s\n", flags[i].c_str());
      return 2;
    }
  }
  std::shared_ptr<wgcore::obfs::Wrapper> wrapper;
  if (c.Obfs) {
    auto w = makeWrapper(*c.Obfs);
    if (!w.ok()) {
      std::fprintf(stderr, "testnode: %s\n", w.error().text().c_str());
      return 2;
    }
    wrapper = std::move(*w);
  }
  auto cfg = configText(c);
  if (!cfg.ok()) {
    std::fprintf(stderr, "testnode: %s\n", cfg.error().text().c_str());
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  wgcore::tun::NativeTunOptions topts;
  topts.offloads = c.Offloads;
  auto tun = wgcore::tun::NativeTun::Create(c.Tun, static_cast<int>(c.MTU), topts);
  if (!tun.ok()) {
    std::fprintf(stderr, "testnode: %s\n", tun.error().text().c_str());
    return 1;
  }
  std::shared_ptr<wgcore::tun::NativeTun> dev = std::move(*tun);
  std::string name = *dev->Name();
  if (!c.Address.empty()) {
    if (auto r = run({"ip", "addr", "add", c.Address, "dev", name}); !r.ok()) {
      std::fprintf(stderr, "testnode: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  if (auto r = run({"ip", "link", "set", name, "up"}); !r.ok()) {
    std::fprintf(stderr, "testnode: %s\n", r.error().text().c_str());
    return 1;
  }

  std::unique_ptr<NodeNat> nat;
  if (!c.NatOut.empty()) {
    auto n = NodeNat::Setup(c.NatOut);
    if (!n.ok()) {
      std::fprintf(stderr, "testnode: %s\n", n.error().text().c_str());
      return 1;
    }
    nat = std::move(*n);
  }
  std::unique_ptr<NodeDns> dns;
  if (c.Dns) {
    auto d = NodeDns::Start(c.Dns->Listen, c.Dns->Hosts);
    if (!d.ok()) {
      std::fprintf(stderr, "testnode: %s\n", d.error().text().c_str());
      return 1;
    }
    dns = std::move(*d);
  }

  std::shared_ptr<wgcore::conn::Bind> bind;
  wgcore::conn::StdNetBindOptions bopts;
  bopts.gso = bopts.gro = c.Offloads;
  if (c.ExtraPorts.empty()) {
    bind = wgcore::conn::NewStdNetBind(bopts);
  } else {
    std::vector<uint16_t> ports;
    for (auto p : c.ExtraPorts) ports.push_back(static_cast<uint16_t>(p));
    bind = std::make_shared<MultiPortBind>(ports, bopts);
  }
  auto started = SteadyClock::now();
  std::shared_ptr<core::realityBind> rb;
  if (c.Reality) {
    // The REALITY path to the first peer's address; datagrams then go to its
    // WireGuard port on the node's loopback.
    auto ep = c.Peers.empty() ? std::nullopt : wgcore::conn::AddrPort::Parse(c.Peers[0].Endpoint);
    if (!ep) {
      std::fprintf(stderr, "testnode: reality needs a peer with an endpoint\n");
      return 2;
    }
    core::nodeConfig nc;
    nc.AltID = c.Reality->ClientID;
    nc.TCPReality = core::tcpRealityConfig{c.Reality->PublicKey, c.Reality->ShortID,
                                           c.Reality->ServerName, c.Reality->Port};
    rb = std::make_shared<core::realityBind>(bind);
    if (auto r = rb->SetTCPPath(nc, *ep, true); !r.ok()) {
      std::fprintf(stderr, "testnode: reality: %s\n", r.error().text().c_str());
      return 1;
    }
    bind = rb;
  }
  auto logger = wgcore::device::NewLogger(
      c.Verbose ? wgcore::device::LogLevelVerbose : wgcore::device::LogLevelError,
      fmt::format("({}) ", name));
  auto device = wgcore::device::NewDevice(dev, bind, logger);
  if (wrapper) device->SetPacketWrapper(wrapper);
  if (auto r = device->IpcSet(*cfg); !r.ok()) {
    std::fprintf(stderr, "testnode: configuration: %s\n", r.error().text().c_str());
    return 1;
  }
  if (auto r = device->Up(); !r.ok()) {
    std::fprintf(stderr, "testnode: up: %s\n", r.error().text().c_str());
    return 1;
  }
  std::unique_ptr<ControlServer> control;
  if (!c.Control.empty()) {
    auto cs = ControlServer::Listen(c.Control, *device);
    if (!cs.ok()) {
      std::fprintf(stderr, "testnode: %s\n", cs.error().text().c_str());
      return 1;
    }
    control = std::move(*cs);
  }
  std::printf("testnode: %s up, listening on %u%s\n", name.c_str(), device->ListenPort(),
              wrapper ? fmt::format(", masking {} ({})", wrapper->Current().Name,
                                    wrapper->role() == wgcore::obfs::Role::Node ? "node" : "client")
                            .c_str()
                      : "");
  std::fflush(stdout);
  std::thread report;
  std::atomic<bool> stop{false};
  if (c.ReportHandshake) {
    device->Rehandshake();
    report = std::thread([&] {
      while (!stop.load()) {
        auto ls = device->LinkState();
        if (ls && ls->LastHandshake > SystemTime{}) {
          auto ms =
              std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started);
          std::printf("testnode: first handshake after %.1f ms\n", double(ms.count()) / 1000.0);
          std::fflush(stdout);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  int sig = 0;
  sigwait(&set, &sig);
  stop.store(true);
  if (report.joinable()) report.join();
  control.reset();
  device->Close();
  if (rb) rb->dispose();
  return 0;
}

}  // namespace
}  // namespace pellux::testnode

int main(int argc, char** argv) {
  using namespace pellux;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "genkey") {
    auto k = wgcore::device::NewPrivateKey();
    std::printf("%s\n", base64Encode(k).c_str());
    return 0;
  }
  if (cmd == "pubkey") {
    std::string line;
    std::getline(std::cin, line);
    auto raw = base64Decode(line);
    if (!raw || raw->size() != 32) {
      std::fprintf(stderr, "testnode: not a base64 32-byte key\n");
      return 2;
    }
    wgcore::device::NoisePrivateKey k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    std::printf("%s\n", base64Encode(wgcore::device::PublicKeyOf(k)).c_str());
    return 0;
  }
  if (cmd == "run" && argc > 2) {
    return testnode::runNode(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  std::fprintf(stderr,
               "usage: testnode genkey | pubkey | run CONFIG.json [--obfs-role ROLE] "
               "[--obfs-mode MODE] [--obfs-key BASE64]\n");
  return 2;
}
