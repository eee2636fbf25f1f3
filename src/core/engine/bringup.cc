/*
 * Connects a tunnel to a node or one of its backups by trying transports in turn until a handshake
 * arrives. bringUpCandidates works from a fetched config and bringUpBackups from the keys and
 * config of a running tunnel; both set a route to the node's address before calling bringUp, which
 * walks the steps of connectionSteps on a single tunnel. The transport that worked is written to
 * the store, where the next bringUp reads it. Failed attempts are reported in the background by
 * reportDiag, under a context the destructor cancels.
 */
#include "core/engine/bringup.h"

#include <fmt/format.h>

#include "core/brain/fetch.h"
#include "core/engine/coded_errors.h"
#include "core/hop/plan.h"
#include "core/tunnel/derive.h"

namespace pellux::core {

namespace {

constexpr Duration kDiagLimit = 15s;

bool hasCode(const Error& err, std::string_view code) {
  const Error* coded = err.coded();
  return coded != nullptr && coded->code() == code;
}

// "3s", "4.5s": a wait as the log shows it.
std::string seconds(Duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// An endpoint that does not parse gives an empty string, which callers treat as unusable and skip.
std::string endpointAddress(std::string_view endpoint) {
  auto ep = wgcore::conn::AddrPort::Parse(endpoint);
  return ep ? ep->addr.String() : std::string();
}

}  // namespace

liveSteps::liveSteps(Brain& brain, Store& st, Secrets& sec, Ring& log, NetSide& net)
    : brain_(brain), st_(st), sec_(sec), log_(log), net_(net) {
  std::tie(life_, endLife_) = Context::withCancel(Context::background());
}

liveSteps::~liveSteps() {
  // Cancelling first lets running diag calls end early; the join then waits for them, because they
  // use this object and brain_.
  endLife_();
  reports_.join();
}

bool liveSteps::wantOn() const {
  // Read from the store at each call, so a change made during a long bring-up is seen at the next
  // check.
  return st_.Read([](const State& s) { return s.WantOn; });
}

Result<FetchedConfig> liveSteps::fetchConfig(const ContextPtr& ctx, bool fresh,
                                             const ReachFunc& reached) {
  // Without core:: the name would find this member function instead of the free one.
  return core::fetchConfig(*ctx, fresh, brain_, st_, sec_, log_, reached);
}

// Tries the main node, then its backups in order: k = 0 is the main node and k = 2 is Backups[1].
// Only an error coded "server_unreachable" moves on to the next candidate; another error from
// bringUp ends the search, and the last unreachable error is returned when none is left.
Result<std::unique_ptr<Tunnel>> liveSteps::bringUpCandidates(const ContextPtr& ctx,
                                                             const FetchedConfig& fetched,
                                                             const BringUpHooks& hooks) {
  const nodeConfig all = withAlts(fetched.config);
  // Stays the result when every candidate is skipped, for example when the only one is excluded.
  Error result = codedError(Failure::NodeNoAnswer);
  for (size_t k = 0; k <= all.Backups.size(); ++k) {
    const nodeConfig cand = k == 0 ? all : onBackup(all, k - 1);
    if (!hooks.exclude.empty() && cand.ServerKey == hooks.exclude) continue;
    if (!wantOn()) return codedError(Failure::Cancelled);
    const std::string ip = endpointAddress(cand.Endpoint);
    if (ip.empty()) {
      log_.Add("bring-up: candidate {}: unusable endpoint \"{}\"", k, cand.Endpoint);
      continue;
    }
    if (auto r = net_.endpointRoute(ip); !r.ok()) {
      return codedError(Failure::NetworkSetupFailed, r.error());
    }
    auto t = bringUp(ctx, fetched.privateKey, fetched.presharedKey, cand, hooks);
    if (t.ok()) {
      // This can follow a "connect" reason from bringUp, if the backup also needed more than its
      // first step.
      if (k > 0) {
        log_.Add("node does not answer: on backup {}", k);
        if (hooks.hopReason) hooks.hopReason("backup");
      }
      return std::unique_ptr<Tunnel>(std::move(*t));
    }
    // A failed candidate's route goes away unless the caller asked to keep that address.
    if (ip != hooks.keepRoute) net_.dropEndpointRoute(ip);
    if (!hasCode(t.error(), "server_unreachable")) return t.error();
    result = t.error();
  }
  return result;
}

// Unlike bringUpCandidates, this skips the main node and goes on to the next backup after a route
// or tunnel failure; only cancellation ends it early. index is written on success alone and counts
// from 1, so Backups[0] gives 1.
Result<std::unique_ptr<Tunnel>> liveSteps::bringUpBackups(const ContextPtr& ctx, Tunnel& old,
                                                          const BringUpHooks& hooks,
                                                          size_t& index) {
  auto* live = dynamic_cast<tunnel::Tunnel*>(&old);
  // The keys and config can be read only from this concrete type.
  if (live == nullptr) return codedError(Failure::NodeNoAnswer);
  WgKey priv{};
  if (live->privateKey().size() != priv.size()) return codedError(Failure::NodeNoAnswer);
  std::copy(live->privateKey().begin(), live->privateKey().end(), priv.begin());
  std::optional<WgKey> psk;
  // A preshared key of another length, such as an empty one, counts as none, while a private key
  // of the wrong length ends the attempt above.
  if (live->presharedKey().size() == priv.size()) {
    psk.emplace();
    std::copy(live->presharedKey().begin(), live->presharedKey().end(), psk->begin());
  }
  const nodeConfig& cfg = live->config();
  const std::string oldIP = old.endpointIP();
  for (size_t i = 0; i < cfg.Backups.size(); ++i) {
    if (!wantOn() || ctx->done()) return codedError(Failure::Cancelled);
    const nodeConfig cand = onBackup(cfg, i);
    const std::string ip = endpointAddress(cand.Endpoint);
    if (ip.empty()) continue;
    if (auto r = net_.endpointRoute(ip); !r.ok()) {
      log_.Add("failover: backup {}: {}", i + 1, r.error().text());
      continue;
    }
    auto t = bringUp(ctx, priv, psk, cand, hooks);
    if (t.ok()) {
      index = i + 1;
      return std::unique_ptr<Tunnel>(std::move(*t));
    }
    // A backup may share the old tunnel's address, and dropping that route would take it from the
    // old tunnel too.
    if (ip != oldIP) net_.dropEndpointRoute(ip);
    if (hasCode(t.error(), "cancelled")) return t.error();
  }
  return codedError(Failure::NodeNoAnswer);
}

Result<std::unique_ptr<tunnel::Tunnel>> liveSteps::bringUp(const ContextPtr& ctx, const WgKey& priv,
                                                           const std::optional<WgKey>& psk,
                                                           const nodeConfig& cfg,
                                                           const BringUpHooks& hooks) {
  auto [storedMode, storedPort, wss] = st_.Read(
      [](const State& s) { return std::tuple(s.ObfsMode, s.ObfsPort, s.AdaptiveRoutingEnabled); });
  // A stored port outside 1 to 65535 becomes 0 rather than being cut to 16 bits, which would turn
  // 65979 into 443.
  const uint16_t port =
      storedPort > 0 && storedPort <= 65535 ? static_cast<uint16_t>(storedPort) : 0;
  const std::vector<hopStep> plan = connectionSteps(storedMode, port, wss, cfg);
  if (plan.empty()) {
    return codedError(Failure::TunnelFailed, Error("bad endpoint"));
  }
  const Duration wait = std::max<Duration>(hopParamsOf(cfg).first, kMinHandshakeWait);
  const Bytes privBytes(priv.begin(), priv.end());
  const Bytes pskBytes = psk ? Bytes(psk->begin(), psk->end()) : Bytes();

  std::unique_ptr<tunnel::Tunnel> t;
  // The early returns in the loop go through this, so a tunnel left by an earlier step is closed;
  // before the first one exists it just passes the error on.
  auto closeWith = [&t](Error err) {
    if (t) t->Close();
    return err;
  };
  for (size_t i = 0; i < plan.size(); ++i) {
    const hopStep& step = plan[i];
    if (!wantOn() || ctx->done()) return closeWith(codedError(Failure::Cancelled));
    // Taken before the tunnel starts or switches, so a handshake that completes during that call
    // still falls after the mark.
    const SystemTime t0 = realClock().now();
    // The first step creates the tunnel; later steps move the same one to another mode and
    // endpoint.
    if (!t) {
      auto made =
          tunnel::startTunnel(privBytes, pskBytes, step.mode, /*wss=*/false, cfg, step.ep,
                              [this](std::string_view line) { log_.AddLine(std::string(line)); });
      if (!made.ok()) return closeWith(codedError(Failure::TunnelFailed, made.error()));
      t = std::move(*made);
      t->setKeys(privBytes, pskBytes);
    } else if (auto r = t->switchTo(step.mode, step.ep); !r.ok()) {
      return closeWith(codedError(Failure::TunnelFailed, r.error()));
    }
    if (t->waitHandshake(t0 - 1s, wait, ctx.get())) {
      log_.Add("masking: {}, port {}", t->mode(), t->endpoint().port);
      log_.Add("masking: saving successful transport");
      // Saves what the tunnel reports as its mode and port. A failed save is only logged, and the
      // working tunnel is still returned.
      auto saved = st_.Update([&t](State& s) {
        s.ObfsMode = t->mode();
        s.ObfsPort = t->endpoint().port;
      });
      log_.Add("masking: transport save complete ok={}", saved.ok());
      if (i > 0 && hooks.hopReason) hooks.hopReason("connect");
      return t;
    }
    // A disconnect during the wait interrupts the step: nothing is reported.
    if (!wantOn() || ctx->done()) return closeWith(codedError(Failure::Cancelled));
    log_.Add("masking {}, port {}: no handshake in {}", step.mode, step.ep.port, seconds(wait));
    reportDiag("handshake_failed", step.mode, step.ep.addr.String());
  }
  t->Close();
  if (!wantOn() || ctx->done()) return codedError(Failure::Cancelled);
  // Sent once after all steps have failed, in addition to the "handshake_failed" report of each
  // step.
  if (auto ip = endpointAddress(cfg.Endpoint); !ip.empty()) reportDiag("node_unreachable", "", ip);
  return codedError(Failure::NodeNoAnswer);
}

void liveSteps::reportDiag(std::string_view verdict, std::string_view mode, std::string_view node) {
  OrderedJson args = OrderedJson::object();
  args["verdict"] = std::string(verdict);
  args["obfs_mode"] = std::string(mode);
  // Text that is not an IP address is left out of the report.
  if (wgcore::conn::Addr::Parse(node)) args["node"] = std::string(node);
  // The task owns copies of the texts, so the views passed in need not outlive this call. The
  // bring-up does not wait for the answer or see its failure.
  reports_.spawn([this, args = std::move(args)] {
    auto [limited, release] = Context::withTimeout(life_, kDiagLimit);
    (void)brain_.Call(*limited, "diag", args);
    release();
  });
}

}  // namespace pellux::core
