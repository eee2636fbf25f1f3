// The line-oriented configuration protocol: key=value lines to set, the same
// form to get, and the framed get/set exchange on a stream.
#include "wgcore/device/uapi.h"

#include <charconv>
#include <istream>
#include <ostream>
#include <sstream>

#include "base/encoding.h"
#include "wgcore/device/device.h"

namespace pellux::wgcore::device {

// Applies configuration lines to a device and its peers, and writes the current state out.
// IpcHandle takes requests off a stream and passes them to IpcSetOperation, which holds ipcMutex_
// exclusively, or IpcGetOperation, which shares it. In a set, lines before the first public_key
// configure the device, and later ones the peer named by the latest public_key; postConfig
// completes a peer's section when the next begins or the input ends. Lines take effect as they are
// read, so an error leaves the earlier ones applied. Errors carry one of these tags, from which
// IpcErrorCode derives the number sent to the client.
const ErrorTag kIpcErrorIO{"ipc: I/O error"};
const ErrorTag kIpcErrorProtocol{"ipc: protocol error"};
const ErrorTag kIpcErrorInvalid{"ipc: invalid"};
const ErrorTag kIpcErrorPortInUse{"ipc: address in use"};
const ErrorTag kIpcErrorUnknown{"ipc: unknown"};

int64_t IpcErrorCode(const Error& err) {
  // Tags are compared by address, so an error must refer to these very objects; a copy of a tag
  // with the same text would fall through to -55.
  if (err.tag() == &kIpcErrorIO) return -5;
  if (err.tag() == &kIpcErrorProtocol) return -71;
  if (err.tag() == &kIpcErrorInvalid) return -22;
  if (err.tag() == &kIpcErrorPortInUse) return -98;
  return -55;
}

namespace {

constexpr size_t kMaxLine = 64 * 1024;

template <class... A>
Error IpcErrorf(const ErrorTag& tag, fmt::format_string<A...> f, A&&... a) {
  return Error(tag, fmt::format(f, std::forward<A>(a)...));
}

// A double-quoted form with escapes, for quoting input in messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up above the 0x7f test; as signed values they
  // could be negative. The two UTF-8 bytes c3 a9 come out as \xc3\xa9.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// 64 hex digits.
Result<Key> ParseKey(std::string_view hex) {
  // Checking the length before decoding ensures that the memcpy below finds exactly k.size()
  // bytes.
  if (hex.size() != 2 * kKeySize) {
    return Error(fmt::format("key must be {} hex digits, got {}", 2 * kKeySize, hex.size()));
  }
  auto raw = hexDecode(hex);
  if (!raw) return Error("key is not hexadecimal");
  Key k;
  std::memcpy(k.data(), raw->data(), k.size());
  return k;
}

template <class T>
Result<T> ParseUint(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Syntax is judged before range. For uint16_t, "70000" is consumed whole and reported as out of
  // range, while "12x" stops at the x and is not a number. from_chars skips no spaces and takes no
  // plus sign.
  if (text.empty() || end != text.data() + text.size()) {
    return Error(fmt::format("not a decimal number: {}", Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("number out of range: {}", Quote(text)));
  }
  if (ec != std::errc()) return Error(fmt::format("not a decimal number: {}", Quote(text)));
  return v;
}

}  // namespace

// The peer section being configured.
struct IpcSetPeer {
  // Shared ownership keeps the peer usable for the rest of its section after RemovePeer. Null
  // before the first section and in one naming the device's own key.
  std::shared_ptr<Peer> peer;
  bool ignored = false;  // keys are checked but change nothing
  bool created = false;  // this section created the peer
  bool pkaOn = false;    // persistent keepalive was switched on from 0
};

Result<void> Device::IpcSet(std::string_view text) {
  std::istringstream in{std::string(text)};
  return IpcSetOperation(in);
}

Result<void> Device::IpcSetOperation(std::istream& in) {
  // Held until the whole request is read and applied, so a concurrent get waits for it to finish
  // or fail.
  std::unique_lock lock(ipcMutex_);
  auto r = ipcSetLocked(in);
  if (!r.ok()) log_.Errorf("{}", r.error().text());
  return r;
}

Result<void> Device::ipcSetLocked(std::istream& in) {
  IpcSetPeer section;
  bool deviceConfig = true;

  auto postConfig = [&] {
    if (!section.peer || section.ignored) return;
    // Decided at the end of the section because the endpoint line may come anywhere in it, and
    // before Start() so that the peer starts with the flag set. Peers that already existed keep
    // their setting.
    if (section.created) {
      std::lock_guard ep(section.peer->endpoint.mu);
      section.peer->endpoint.disableRoaming =
          net_.brokenRoaming && section.peer->endpoint.val.IsValid();
    }
    if (isUp()) {
      section.peer->Start();
      // The persistentKeepalive timer is armed by passing traffic, so an interval switched on from
      // 0 needs a first packet to set the cycle going.
      if (section.pkaOn) section.peer->SendKeepalive();
      section.peer->SendStagedPackets();
    }
  };

  auto deviceLine = [&](std::string_view key, std::string_view value) -> Result<void> {
    if (key == "private_key") {
      auto k = ParseKey(value);
      if (!k.ok())
        return IpcErrorf(kIpcErrorInvalid, "failed to set private_key: {}", k.error().text());
      log_.Verbosef("UAPI: Updating private key");
      auto r = SetPrivateKey(*k);
      if (!r.ok())
        return IpcErrorf(kIpcErrorInvalid, "failed to set private_key: {}", r.error().text());
      return {};
    }
    if (key == "listen_port") {
      auto port = ParseUint<uint16_t>(value);
      if (!port.ok()) {
        return IpcErrorf(kIpcErrorInvalid, "failed to parse listen_port: {}", port.error().text());
      }
      log_.Verbosef("UAPI: Updating listen port");
      {
        // BindUpdate takes no port argument, so the new port has to be stored first. The lock ends
        // with this block, before the call.
        std::unique_lock netLock(net_.mu);
        net_.port = *port;
      }
      auto r = BindUpdate();
      if (!r.ok()) {
        return IpcErrorf(kIpcErrorPortInUse, "failed to set listen_port: {}", r.error().text());
      }
      return {};
    }
    if (key == "fwmark") {
      auto mark = ParseUint<uint32_t>(value);
      if (!mark.ok()) return IpcErrorf(kIpcErrorInvalid, "invalid fwmark: {}", mark.error().text());
      log_.Verbosef("UAPI: Updating fwmark");
      auto r = BindSetMark(*mark);
      // A mark that cannot be applied shares the tag of a failed listen_port, so the client gets
      // -98 for both.
      if (!r.ok()) {
        return IpcErrorf(kIpcErrorPortInUse, "failed to update fwmark: {}", r.error().text());
      }
      return {};
    }
    if (key == "replace_peers") {
      // Flags like this one accept "true" alone; "false" is an error, not a way to say no.
      if (value != "true") {
        return IpcErrorf(kIpcErrorInvalid, "failed to set replace_peers, invalid value: {}", value);
      }
      log_.Verbosef("UAPI: Removing all peers");
      RemoveAllPeers();
      return {};
    }
    return IpcErrorf(kIpcErrorInvalid, "invalid UAPI device key: {}", key);
  };

  auto publicKeyLine = [&](std::string_view value) -> Result<void> {
    auto k = ParseKey(value);
    if (!k.ok()) {
      return IpcErrorf(kIpcErrorInvalid, "failed to get peer by public key: {}", k.error().text());
    }
    // Clears the flags of the previous peer, which must not carry over. The caller has already run
    // postConfig for that peer.
    section = IpcSetPeer{};
    // A section for the device's own key is accepted but has no effect, so one peer list can be
    // given to every member. An all-zero key is not skipped this way, even if the device's own is
    // zero too.
    if (ConstantTimeEqual(*k, PublicKey()) && !IsZero(*k)) {
      section.ignored = true;
      return {};
    }
    section.peer = LookupPeer(*k);
    if (!section.peer) {
      auto created = NewPeer(*k);
      if (!created.ok()) {
        return IpcErrorf(kIpcErrorInvalid, "failed to create new peer: {}", created.error().text());
      }
      section.peer = *created;
      section.created = true;
      log_.Verbosef("{} - UAPI: Created", section.peer->String());
    }
    return {};
  };

  auto peerLine = [&](std::string_view key, std::string_view value) -> Result<void> {
    // Null in an ignored section. The branches below check the value first and test peer
    // afterwards, so a malformed value fails even where it would change nothing.
    Peer* peer = section.ignored ? nullptr : section.peer.get();
    if (key == "update_only") {
      if (value != "true") {
        return IpcErrorf(kIpcErrorInvalid, "failed to set update only, invalid value: {}", value);
      }
      // The public_key line has already created the peer by now, so update_only undoes that
      // creation. A peer that existed before is left alone and the section goes on updating it.
      if (section.created && peer) {
        RemovePeer(peer->PublicKey());
        section.ignored = true;
      }
      return {};
    }
    if (key == "remove") {
      if (value != "true") {
        return IpcErrorf(kIpcErrorInvalid, "failed to set remove, invalid value: {}", value);
      }
      if (peer) {
        log_.Verbosef("{} - UAPI: Removing", peer->String());
        RemovePeer(peer->PublicKey());
      }
      // Keeps postConfig from starting the removed peer again, and later lines of the section from
      // changing it.
      section.ignored = true;
      return {};
    }
    if (key == "preshared_key") {
      auto k = ParseKey(value);
      if (!k.ok()) {
        return IpcErrorf(kIpcErrorInvalid, "failed to set preshared key: {}", k.error().text());
      }
      if (peer) {
        log_.Verbosef("{} - UAPI: Updating preshared key", peer->String());
        std::unique_lock hs(peer->handshake.mu);
        peer->handshake.presharedKey = *k;
      }
      return {};
    }
    if (key == "endpoint") {
      // The local reference keeps the bind alive while it parses. Without a bind, even a
      // well-formed endpoint is refused as invalid.
      std::shared_ptr<conn::Bind> bind = Bind();
      Result<conn::Endpoint> ep =
          bind ? bind->ParseEndpoint(value) : Result<conn::Endpoint>(Error("no bind"));
      if (!ep.ok()) {
        return IpcErrorf(kIpcErrorInvalid, "failed to set endpoint {}: {}", value,
                         ep.error().text());
      }
      if (peer) {
        log_.Verbosef("{} - UAPI: Updating endpoint", peer->String());
        std::lock_guard lock(peer->endpoint.mu);
        peer->endpoint.val = *ep;
      }
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto secs = ParseUint<uint16_t>(value);
      if (!secs.ok()) {
        return IpcErrorf(kIpcErrorInvalid, "failed to set persistent keepalive interval: {}",
                         secs.error().text());
      }
      if (peer) {
        log_.Verbosef("{} - UAPI: Updating persistent keepalive interval", peer->String());
        // exchange gives the old value in the same step: 0 to 25 sets pkaOn, 25 to 30 does not.
        uint32_t old = peer->persistentKeepaliveInterval.exchange(*secs);
        section.pkaOn = old == 0 && *secs != 0;
      }
      return {};
    }
    if (key == "replace_allowed_ips") {
      if (value != "true") {
        return IpcErrorf(kIpcErrorInvalid, "failed to replace allowedips, invalid value: {}",
                         value);
      }
      if (peer) {
        log_.Verbosef("{} - UAPI: Removing all allowedips", peer->String());
        // Takes effect at once, so within a section this line must come before the allowed_ip
        // lines it is meant to make room for.
        allowedips_.RemoveByPeer(peer);
      }
      return {};
    }
    if (key == "allowed_ip") {
      bool remove = !value.empty() && value[0] == '-';
      std::string_view text = remove ? value.substr(1) : value;
      auto prefix = conn::Prefix::Parse(text);
      if (!prefix) {
        return IpcErrorf(kIpcErrorInvalid, "failed to set allowed ip: not an address prefix: {}",
                         Quote(text));
      }
      if (peer) {
        if (remove) {
          log_.Verbosef("{} - UAPI: Removing allowedip", peer->String());
          allowedips_.Remove(*prefix, peer);
        } else {
          log_.Verbosef("{} - UAPI: Adding allowedip", peer->String());
          allowedips_.Insert(*prefix, peer);
        }
      }
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") return IpcErrorf(kIpcErrorInvalid, "invalid protocol version: {}", value);
      return {};
    }
    return IpcErrorf(kIpcErrorInvalid, "invalid UAPI peer key: {}", key);
  };

  std::string line;
  for (;;) {
    if (!std::getline(in, line)) {
      if (in.bad()) return IpcErrorf(kIpcErrorIO, "failed to read input: {}", "read error");
      break;  // end of input
    }
    // A line of exactly 65536 bytes still passes; one byte more fails.
    if (line.size() > kMaxLine) {
      return IpcErrorf(kIpcErrorIO, "failed to read input: {}", "token too long");
    }
    // A blank line ends the request and leaves the stream at the next one, which is how IpcHandle
    // serves several requests on one stream.
    if (line.empty()) break;
    // Only the first '=' separates, so "a=b=c" has key "a" and value "b=c". A line starting with
    // '=' has an empty key and fails later as an invalid key, not here as a protocol error.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return IpcErrorf(kIpcErrorProtocol, "failed to parse line {}", Quote(line));
    }
    // Both views point into line and go stale at the next getline; whatever is kept must be
    // copied.
    std::string_view key(line.data(), eq);
    std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    Result<void> r;
    if (key == "public_key") {
      if (deviceConfig) {
        deviceConfig = false;
      } else {
        // Must come before publicKeyLine, which overwrites section.
        postConfig();
      }
      r = publicKeyLine(value);
    } else if (deviceConfig) {
      r = deviceLine(key, value);
    } else {
      r = peerLine(key, value);
    }
    // Leaves without postConfig: earlier peers of the request are already started, but the current
    // one is not started from here.
    if (!r.ok()) return r;
  }
  postConfig();
  return {};
}

Result<std::string> Device::IpcGet() {
  std::ostringstream out;
  auto r = IpcGetOperation(out);
  if (!r.ok()) return r.error();
  return out.str();
}

Result<void> Device::ipcGetLocked(std::string& out) {
  auto line = [&](std::string_view key, const auto& value) {
    fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
  };
  {
    std::shared_lock netLock(net_.mu);
    std::shared_lock identity(staticIdentity_.mu);
    // Unset device values are left out, so a missing line means an all-zero key, port 0 or mark 0.
    if (!IsZero(staticIdentity_.privateKey))
      line("private_key", hexEncode(staticIdentity_.privateKey));
    if (net_.port != 0) line("listen_port", net_.port);
    if (net_.fwmark != 0) line("fwmark", net_.fwmark);
  }
  // Held across the loop so that the peer map cannot change under it; each peer's own locks are
  // taken inside it and released early.
  std::shared_lock peers(peers_.mu);
  for (auto& [key, peer] : peers_.keyMap) {
    {
      std::shared_lock hs(peer->handshake.mu);
      line("public_key", hexEncode(peer->handshake.remoteStatic));
      line("preshared_key", hexEncode(peer->handshake.presharedKey));
    }
    line("protocol_version", 1);
    {
      std::lock_guard ep(peer->endpoint.mu);
      if (peer->endpoint.val.IsValid()) line("endpoint", peer->endpoint.val.DstToString());
    }
    // One load feeds both lines, so seconds and nanoseconds belong to the same handshake:
    // 5,000,000,007 is written as 5 and 7.
    int64_t nano = peer->lastHandshakeNano.load();
    line("last_handshake_time_sec", nano / 1'000'000'000);
    line("last_handshake_time_nsec", nano % 1'000'000'000);
    // peerLine has no case for the counters or handshake times, so they must be removed before
    // this output is used as a set request.
    line("tx_bytes", peer->txBytes.load());
    line("rx_bytes", peer->rxBytes.load());
    line("persistent_keepalive_interval", peer->persistentKeepaliveInterval.load());
    for (const auto& prefix : allowedips_.EntriesForPeer(peer.get())) {
      line("allowed_ip", prefix.String());
    }
  }
  return {};
}

Result<void> Device::IpcGetOperation(std::ostream& out) {
  std::string text;
  {
    std::shared_lock lock(ipcMutex_);
    PELLUX_TRY(ipcGetLocked(text));
  }
  // Written after the lock is released, so a slow reader does not hold up configuration changes.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return IpcErrorf(kIpcErrorIO, "failed to write output: {}", "write error");
  return {};
}

void Device::IpcHandle(std::iostream& stream) {
  std::string op;
  for (;;) {
    if (!std::getline(stream, op)) return;
    Result<void> r;
    if (op == "set=1") {
      r = IpcSetOperation(stream);
      if (!r.ok()) {
        // Skip the rest of the failed request so the next one is read whole.
        std::string rest;
        // ipcSetLocked fails before it consumes the blank line, so that line is still ahead and
        // marks where to stop.
        while (std::getline(stream, rest) && !rest.empty()) {
        }
        // Reaching the end while skipping sets these two bits, which would block the error reply.
        // badbit stays, so a broken stream still ends the loop below.
        stream.clear(stream.rdstate() & ~std::ios::failbit & ~std::ios::eofbit);
      }
    } else if (op == "get=1") {
      // A get has no lines of its own, so the very next character must be the newline of the blank
      // line closing the request.
      int next = stream.get();
      if (next != '\n') {
        std::string ch =
            next == std::char_traits<char>::eof() ? "EOF" : std::string(1, static_cast<char>(next));
        r = IpcErrorf(kIpcErrorInvalid, "trailing character in UAPI get: {}", Quote(ch));
      } else {
        r = IpcGetOperation(stream);
      }
    } else {
      // An unknown operation ends the session without an errno reply.
      log_.Errorf("invalid UAPI operation: {}", op);
      return;
    }
    if (!r.ok()) {
      int64_t code = IpcErrorCode(r.error());
      std::string text = r.error().text();
      // -55 also stands for errors with none of these tags; the prefix tells them apart in the
      // log.
      if (code == -55 && r.error().tag() != &kIpcErrorUnknown) text = "other UAPI error: " + text;
      log_.Errorf("{}", text);
      // The client receives the number alone; the text goes to the log.
      stream << "errno=" << code << "\n\n";
    } else {
      // After a successful get this follows the state lines, so the blank line closes the whole
      // answer.
      stream << "errno=0\n\n";
    }
    stream.flush();
    if (!stream) return;
  }
}

}  // namespace pellux::wgcore::device
