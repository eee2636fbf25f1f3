// Engine: the connection state machine. Owns the current tunnel, the Status
// the UI polls, and the two locks that keep connect, disconnect, server
// change, settings and recovery apart.
//
// Lock order: opMu -> mu -> the store's mutex. opMu is held for a whole
// operation; mu only for short status reads and changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "core/brain/brain.h"
#include "core/engine/coded_errors.h"
#include "core/engine/connect_steps.h"
#include "core/engine/settings.h"
#include "core/engine/status.h"
#include "core/host/ring.h"
#include "core/host/store.h"
#include "core/net/sysnet.h"
#include "wgcore/conn/addr.h"

namespace pellux::core {

class Engine {
 public:
  // Receives failures for crash reporting (code, error).
  using Reporter = std::function<void(std::string_view code, const Error& err)>;

  // The engine owns the system network object, the backend client and the
  // connect steps (which may use the backend client).
  Engine(Store& st, Ring& log, std::unique_ptr<NetSide> net, std::unique_ptr<Brain> brain,
         std::unique_ptr<ConnectSteps> steps, const Clock& clock = realClock());
  // Cancels what is running and waits for the engine's background tasks.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A consistent snapshot, completed from the store and the live tunnel.
  core::Status Status() const;
  // Long poll: when `seq` is the current sequence number, waits until the
  // status changes, `limit` passes or `abort` (may be null) ends.
  core::Status Wait(uint64_t seq, Duration limit, const Context* abort = nullptr) const;
  // The current tunnel; null when none is up.
  std::shared_ptr<Tunnel> tunnel() const;
  // The status change counter alone (cheap: for long polls that only need
  // to know whether anything changed).
  uint64_t seq() const;

  // Connects unless a tunnel exists; stores the wish to be connected.
  void Connect();
  // Starts Connect on a task of the engine and returns at once.
  void ConnectInBackground();
  void Disconnect() { disconnect("requested"); }
  void disconnect(std::string_view reason);

  // Applies the user's choices under opMu, in the order sites, services,
  // applications, mode, each with its own store update; an error stops the
  // rest. A new mode is announced to the backend ("activate_mode"), whose
  // lists are taken when it answers, and stored whatever it answers. Then
  // the running router gets the new rules and the status the new choices,
  // also when the mode was refused. Errors: "bad_site" (nothing stored),
  // "bad_request" for a mode outside 0-2 (the choices before it stored).
  Result<void> Settings(const SettingsChange& change);
  // Stores the service lists of a backend answer's "data" (raw JSON); text
  // that does not decode, without "data" or older than the stored lists
  // changes nothing.
  void applyLists(std::string_view raw);
  // Asks the backend for newer lists (12 s limit within `ctx`); when the
  // stored version changes, rebuilds the running router's rules under opMu
  // and shows the new catalogues. Backend failures are silent.
  void refreshLists(const ContextPtr& ctx);

  // Moves the connection to another server without a gap: fetches a new
  // configuration and key pair ("change_server"), brings a second tunnel up
  // beside the current one, then swaps the router over and closes the old
  // tunnel. Holds opMu throughout. Without a tunnel only the new
  // configuration is stored. Every failure leaves the current tunnel as it
  // was; errors are coded ("internal", "server_unreachable",
  // "tunnel_failed", or the backend's own code).
  Result<void> ChangeServer();
  // Makes `next` the current tunnel: the router moves to it, the old
  // tunnel's supervision ends, `next` is published and supervised, the old
  // tunnel is closed and its host route dropped unless `next` uses the same
  // address. Caller holds opMu.
  void swapTunnel(std::shared_ptr<Tunnel> next);

  // Link supervision (supervise.cc). `supervise` starts the health watch and
  // the hop loop of `tun` on `ctx`, the tunnel's supervision context, which
  // dropTunnel and swapTunnel cancel. Caller holds opMu.
  void supervise(const ContextPtr& ctx, const std::shared_ptr<Tunnel>& tun);
  // Moves `tun` to step (mode, ep) when `ctx` is live and `tun` is still the
  // current tunnel; a failed switch starts recovery. True when moved.
  bool hopTo(const Context& ctx, const std::shared_ptr<Tunnel>& tun, std::string_view reason,
             std::string_view mode, const wgcore::conn::AddrPort& ep);
  // Leaves the dark node of `tun` for the first of its backups that comes
  // up; with none, recovery.
  void failover(const std::shared_ptr<Tunnel>& tun);
  // Every interval (at most 60 s) checks that names resolve through `tun`;
  // on the first failure, recovery starts in the background. The interval
  // is that of the stored health settings: settings stored while the watch
  // waits apply to that wait (counted from its start).
  void watch(const ContextPtr& ctx, const std::shared_ptr<Tunnel>& tun);
  // Recovery from the failure of `failed`: drops it, finds out over the
  // physical path why it failed, shows that verdict and reconnects with
  // growing pauses until a connect works or the user turns the VPN off.
  // Nothing happens when `failed` is no longer the current tunnel (a server
  // change or a failover replaced it, a disconnect dropped it). The engine
  // is free during the pauses: a disconnect ends recovery, a connect that
  // works ends it, and a server change (which only stores the new
  // configuration while no tunnel is up) makes the next attempt start at
  // once. A server change asked for during an attempt ends that attempt and
  // goes first.
  void recover(const std::shared_ptr<Tunnel>& failed);
  // Waits `d`, returning early (false) once the stored WantOn is false or
  // the engine shuts down; with `wake`, also (true) once that fires.
  bool sleepUnlessOff(Duration d, const Signal* wake = nullptr);
  // Saves the router's learned names when `period` has passed since the last
  // save (the first call saves).
  void saveLearnedEvery(Duration period);

  // Ends the engine's running and future operations (shutdown of the core).
  void shutdown();

  // For the core's final teardown and for operations of other subsystems.
  std::mutex& opMu() { return opMu_; }
  // Caller holds opMu.
  bool connectLocked(const ContextPtr& ctx);
  // Caller holds opMu.
  void dropTunnel();
  // Takes the machine out of tunnel mode (after dropTunnel). Caller holds opMu.
  void sysDown();
  NetSide& net() { return *net_; }
  Brain& brain() { return *brain_; }

  void set(const std::function<void(core::Status&)>& change);
  // The health settings were stored anew (the watch takes the new interval).
  void healthChanged();
  void fail(Failure f);
  void fail(std::string_view code, std::string_view text);
  void failFrom(const Error& err);

  void setReporter(Reporter r) { reporter_ = std::move(r); }
  // The updater's view (shown in the status; a mandatory update blocks
  // connects). Set once before the engine is used.
  void setUpdateView(std::function<UpdateView()> view) { updateView_ = std::move(view); }

 private:
  // Caller holds opMu: when the router and a tunnel exist, gives the router
  // the rules of the stored settings and attaches the current tunnel again.
  void refreshRouter();
  // A long step under opMu that the user's server change goes before (a
  // recovery attempt or a failover's walk over the backups of a dark node):
  // its context, which a server change that starts waiting for opMu ends;
  // null when one waits already. endYieldingStep() when the step is over.
  ContextPtr yieldingStep();
  void endYieldingStep();
  // Recovery's connect attempt (opMu held) as a yielding step. True when up.
  bool attemptUnlessChangeWaits();
  // Waits (at most about a second, outside opMu) while a server change waits
  // for opMu, so that it goes before a recovery.
  void letWaitingChangeFirst();
  // set() with mu_ held.
  void setLocked(const std::function<void(core::Status&)>& change);
  // Fires `sig` (guarded by mu_) and puts a fresh one in its place.
  void fireLocked(SignalPtr& sig);
  // Puts the stored choices into the status.
  void showChoices();
  // After every successful connect, in the background (30 s for all of it):
  // the backend's fronts and migration, the health settings of "main".
  void afterConnect();

  Store& st_;
  Ring& log_;
  std::unique_ptr<NetSide> net_;
  std::unique_ptr<Brain> brain_;
  std::unique_ptr<ConnectSteps> steps_;  // may refer to brain_
  const Clock& clock_;
  Reporter reporter_;
  std::function<UpdateView()> updateView_;

  std::mutex opMu_;
  mutable std::mutex mu_;
  core::Status status_;           // guarded by mu_
  SignalPtr notify_;              // guarded by mu_; fired and replaced on every change
  std::shared_ptr<Tunnel> tun_;   // changed under opMu_, published under mu_
  RouterSide* router_ = nullptr;  // opMu_; from sysUp until sysDown, owned by net_
  CancelFunc cancel_;             // supervision of tun_; opMu_
  SteadyTime learnedSaved_{};     // guarded by mu_; the epoch: never saved
  SignalPtr healthSignal_;        // guarded by mu_; fired when the health settings change
  SignalPtr retrySignal_;         // guarded by mu_; fired when a recovery pause should end
  int changesWaiting_ = 0;        // guarded by mu_; server changes waiting for opMu_
  CancelFunc stopAttempt_;        // guarded by mu_; ends recovery's connect attempt under way
  // Counts recoveries and disconnects (opMu_): a recovery that finds it
  // changed after a pause has been ended or replaced.
  uint64_t recoveryGen_ = 0;

  ContextPtr life_;  // ends at shutdown
  CancelFunc endLife_;
  TaskGroup tasks_;
};

// A context derived from `parent` that also ends as soon as the stored
// WantOn turns false (checked every 200 ms). Destroying it stops the check.
class UntilOff {
 public:
  UntilOff(const ContextPtr& parent, const Store& st);
  ~UntilOff();
  UntilOff(const UntilOff&) = delete;
  UntilOff& operator=(const UntilOff&) = delete;
  const ContextPtr& ctx() const { return ctx_; }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::thread watcher_;
};

// The pause after failed recovery attempt `attempt` (0-based): 5 s, 10 s,
// ... up to 60 s.
Duration recoverPause(int attempt);

std::vector<std::string> displaySites(const std::vector<std::string>& sites);

}  // namespace pellux::core
