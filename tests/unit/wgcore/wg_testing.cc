/*
 * Joins two WireGuard devices over an in-memory network and supplies the packets, log capture and
 * time control to drive them. The pair makes both nodes first, since each configuration needs the
 * other's public key, then configures and raises them. A packet injected at one node's TUN crosses
 * the shared network and is awaited at the other's. With the hand-moved clock, protocol time moves
 * only through that clock, while waits and timeouts here run on real time.
 */
#include "wg_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/encoding.h"

namespace pellux::wgcore::testing {

// The callbacks keep a pointer to this recorder, so it must outlive the device that logs through
// them. The prefix is echoed but not stored, so searches can't tell verbose lines from errors.
device::Logger LogRecorder::logger(bool echo) {
  auto sink = [this, echo](std::string_view prefix, std::string_view msg) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
    if (echo) std::cerr << prefix << msg << "\n";
  };
  device::Logger l;
  l.verbose = [sink](std::string_view m) { sink("DEBUG: ", m); };
  l.error = [sink](std::string_view m) { sink("ERROR: ", m); };
  return l;
}

bool LogRecorder::Contains(const std::string& part) {
  return Count(part) > 0;
}

// Counts matching lines, not occurrences: a line holding the text twice adds one.
size_t LogRecorder::Count(const std::string& part) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

bool LogRecorder::WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
  return Eventually([&] { return Contains(part); }, timeout);
}

std::vector<std::string> LogRecorder::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<uint8_t> Ipv4Packet(const std::string& src, const std::string& dst, size_t payload,
                                uint8_t fill) {
  std::vector<uint8_t> p(20 + payload, fill);
  size_t total = p.size();
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  // Clears bytes 4 to 11, which include TTL and protocol, so those two must be set after this.
  std::memset(p.data() + 4, 0, 8);
  p[8] = 64;
  p[9] = 17;
  conn::Addr s = *conn::Addr::Parse(src);
  conn::Addr d = *conn::Addr::Parse(dst);
  std::memcpy(p.data() + 12, s.Bytes().data(), 4);
  std::memcpy(p.data() + 16, d.Bytes().data(), 4);
  return p;
}

std::vector<uint8_t> Ipv6Packet(const std::string& src, const std::string& dst, size_t payload) {
  std::vector<uint8_t> p(40 + payload, 0xcd);
  p[0] = 0x60;
  std::memset(p.data() + 1, 0, 3);
  // Unlike the IPv4 total length, this counts the payload alone: 100 bytes give 00 64 here, but
  // 120 (00 78) there.
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  conn::Addr s = *conn::Addr::Parse(src);
  conn::Addr d = *conn::Addr::Parse(dst);
  std::memcpy(p.data() + 8, s.Bytes().data(), 16);
  std::memcpy(p.data() + 24, d.Bytes().data(), 16);
  return p;
}

std::string Hex(const device::Key& k) {
  return hexEncode(k);
}

std::shared_ptr<device::Peer> Node::peer() const {
  return dev->LookupPeer(remote);
}

void DevicePair::Make(Node& n, const std::string& name, const std::string& addr) {
  n.name = name;
  n.addr = *conn::Addr::Parse(addr);
  n.tun = std::make_shared<tun::MemoryTun>("mem-" + name, 1420, opts.batch);
  conn::MemoryBindOptions bo;
  bo.batchSize = opts.batch;
  bo.blockWhenFull = opts.blockingBind;
  n.bind = std::make_shared<conn::MemoryBind>(net, n.addr, bo);
  device::DeviceOptions dopts;
  dopts.clock = opts.realTime ? &realClock() : static_cast<const Clock*>(&clock);
  dopts.manualTimers = opts.manualTimers;
  dopts.workers = opts.workers;
  n.dev = device::NewDevice(n.tun, n.bind, n.logs.logger(opts.echoLogs), dopts);
  n.sk = device::NewPrivateKey();
  n.pk = device::PublicKeyOf(n.sk);
}

DevicePair::DevicePair(PairOptions o) : net(std::make_shared<conn::MemoryNetwork>()), opts(o) {
  // Must come before Make, which reads the option when it creates the loggers.
  if (std::getenv("WG_TEST_ECHO_LOGS")) opts.echoLogs = true;
  Make(a, "a", "192.0.2.1");
  Make(b, "b", "198.51.100.2");
  a.remote = b.pk;
  b.remote = a.pk;
  // The port must match kServerEndpoint, which a dials, and the allowed addresses must match those
  // Deliver puts in its packets.
  std::string cfgB = "private_key=" + Hex(b.sk) + "\nlisten_port=51820\npublic_key=" + Hex(a.pk) +
                     "\nallowed_ip=10.9.0.1/32\n";
  std::string cfgA = "private_key=" + Hex(a.sk) + "\npublic_key=" + Hex(b.pk) +
                     "\nendpoint=" + kServerEndpoint.String() + "\nallowed_ip=10.9.0.2/32\n";
  if (opts.keepalive)
    cfgA += "persistent_keepalive_interval=" + std::to_string(opts.keepalive) + "\n";
  auto rb = b.dev->IpcSet(cfgB);
  EXPECT_TRUE(rb.ok()) << rb.error().text();
  auto ra = a.dev->IpcSet(cfgA);
  EXPECT_TRUE(ra.ok()) << ra.error().text();
  // b comes up first, so it is ready if a sends as soon as it is up.
  EXPECT_TRUE(b.dev->Up().ok());
  EXPECT_TRUE(a.dev->Up().ok());
}

// Closes both devices while every member still exists. Node declares logs after dev, so the
// recorder is destroyed first and a running device would log into a dead object.
DevicePair::~DevicePair() {
  a.dev->Close();
  b.dev->Close();
}

void DevicePair::RunTimers() {
  a.dev->Timers().RunDue();
  b.dev->Timers().RunDue();
}

void DevicePair::Advance(Duration d) {
  Settle();  // timers armed by traffic in flight are armed before time moves
  clock.Advance(d);
  RunTimers();
  Settle();
}

// Quiet means that delivered plus dropped has not changed for over 30 ms. After 2 s it returns
// anyway, without reporting that traffic was still moving.
void DevicePair::Settle() {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  uint64_t last = net->Delivered() + net->Dropped();
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    uint64_t now = net->Delivered() + net->Dropped();
    if (now != last) {
      last = now;
      quietSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quietSince > 30ms) {
      return;
    }
  }
}

// The nodes are told apart by address, so from must be this pair's own a or b. The payload size
// also sets the fill byte (100 gives 0x64), which helps tell packets apart. Packets that don't
// match are discarded, and each wait starts the full timeout again.
bool DevicePair::Deliver(Node& from, Node& to, size_t payload, std::chrono::milliseconds timeout) {
  std::string src = &from == &a ? "10.9.0.1" : "10.9.0.2";
  std::string dst = &from == &a ? "10.9.0.2" : "10.9.0.1";
  auto pkt = Ipv4Packet(src, dst, payload, static_cast<uint8_t>(payload));
  from.tun->Inject(pkt);
  for (;;) {
    auto got = to.tun->WaitWritten(timeout);
    if (!got) return false;
    if (*got == pkt) return true;
  }
}

}  // namespace pellux::wgcore::testing
