/*
 * Builds and parses the layers carried inside the TLS stream: a one-time request and response
 * header, padded blocks, and framed UDP datagrams. VlessResponseParser advances the caller's view
 * and leaves whatever follows the header in it. VisionReader then strips the padding, and its
 * output is the stream XudpParser expects through add(). Each parser keeps its progress in
 * members, so an instance belongs to one stream and must see its bytes in order.
 */
#include "reality/vless.h"

#include <algorithm>
#include <cstring>

#include "reality/wire.h"

namespace pellux::reality {

std::optional<Uuid> parseUuid(std::string_view t) {
  // The length test comes first so that the fixed indexes are in range. Without the four dashes 32
  // hex digits remain, which is 16 bytes.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
    return std::nullopt;
  }
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex.push_back(t[i]);
  }
  auto b = hexDecode(hex);
  if (!b || b->size() != 16) return std::nullopt;
  Uuid u{};
  std::memcpy(u.data(), b->data(), 16);
  return u;
}

UdpAddr UdpAddr::v4(std::array<uint8_t, 4> a, uint16_t port) {
  UdpAddr u;
  // The other 12 bytes stay zero, so the defaulted comparison of two IPv4 values depends only on
  // address and port.
  std::memcpy(u.ip.data(), a.data(), 4);
  u.len = 4;
  u.port = port;
  return u;
}

void writeVlessRequest(Bytes& out, const Uuid& id, bool vision) {
  Writer w(out);
  w.u8(0);
  w.bytes(id);
  if (vision) {
    // Addons{Flow: "xtls-rprx-vision"} in protobuf: field 1, length 16.
    w.u8(static_cast<uint8_t>(2 + kFlowVision.size()));
    // The tag is 1 << 3 | 2: field 1, length-delimited. The addons length written before it is 18:
    // this tag, the length byte and 16 characters.
    w.u8(0x0a);
    w.u8(static_cast<uint8_t>(kFlowVision.size()));
    w.str(kFlowVision);
  } else {
    w.u8(0);
  }
  w.u8(kCommandMux);
}

Result<bool> VlessResponseParser::feed(ByteView& in) {
  while (!in.empty() && state_ != State::Done) {
    switch (state_) {
      case State::Version:
        if (in[0] != 0) return Error("vless: response version " + std::to_string(in[0]));
        state_ = State::AddonsLen;
        in = in.subspan(1);
        break;
      case State::AddonsLen:
        addonsLeft_ = in[0];
        // Zero addons must finish here, because the Addons state runs only when another byte is
        // present. The response 00 00 is therefore complete after two bytes.
        state_ = addonsLeft_ ? State::Addons : State::Done;
        in = in.subspan(1);
        break;
      case State::Addons: {
        // Addons are skipped without being interpreted, over as many calls as they take.
        size_t n = std::min(addonsLeft_, in.size());
        addonsLeft_ -= n;
        in = in.subspan(n);
        if (addonsLeft_ == 0) state_ = State::Done;
        break;
      }
      case State::Done:
        break;
    }
  }
  return state_ == State::Done;
}

void VisionWriter::write(ByteView content, Bytes& out, const RandomFn& rand) {
  // With a padded count of zero this is taken from the first write on, and the user id is never
  // sent.
  if (left_ <= 0) {
    out.insert(out.end(), content.begin(), content.end());
    return;
  }
  Writer w(out);
  if (first_) {
    w.bytes(id_);
    first_ = false;
  }
  --left_;
  uint8_t r[2];
  rand(r);
  // Short padding for content that is not TLS, kept inside one buffer.
  size_t pad = r[0];
  // The 21 bytes match the 16-byte id plus the 5-byte block header. Content of 8000 bytes leaves
  // room for 171, so a random 200 is cut to 171. The inner min keeps the unsigned subtraction from
  // wrapping for content above 8171 bytes, which gets no padding.
  size_t room = kVisionBuffer - 21 - std::min(content.size(), kVisionBuffer - 21);
  pad = std::min(pad, room);
  // left_ was already decremented, so the last padded write sees 0 and marks the end.
  w.u8(left_ > 0 ? 0 : 1);  // continue, or end
  w.u16(static_cast<uint16_t>(content.size()));
  w.u16(static_cast<uint16_t>(pad));
  w.bytes(content);
  w.zeros(pad);
}

Result<void> VisionReader::feed(ByteView in, Bytes& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::Detect: {
        size_t n = std::min(in.size(), head_.size() - headN_);
        std::memcpy(head_.data() + headN_, in.data(), n);
        headN_ += n;
        in = in.subspan(n);
        // Nothing is output until 16 bytes have been collected, since the id may be split across
        // calls.
        if (headN_ < head_.size()) return {};
        if (head_ == id_) {
          state_ = State::Header;
          headN_ = 0;
        } else {
          state_ = State::Raw;
          // The bytes held back for comparison were content, so they go out ahead of the rest.
          out.insert(out.end(), head_.begin(), head_.end());
        }
        break;
      }
      case State::Header: {
        size_t n = std::min(in.size(), size_t{5} - headN_);
        std::memcpy(head_.data() + headN_, in.data(), n);
        headN_ += n;
        in = in.subspan(n);
        if (headN_ < 5) return {};
        headN_ = 0;
        command_ = head_[0];
        // For example, 00 01 2c 00 40 is a "continue" block with 300 bytes of content and 64 of
        // padding.
        contentLeft_ = size_t(head_[1]) << 8 | head_[2];
        paddingLeft_ = size_t(head_[3]) << 8 | head_[4];
        if (command_ == 2) return Error("vision: the server asked for direct copy");
        if (command_ > 2) return Error("vision: unknown block command " + std::to_string(command_));
        if (contentLeft_ + paddingLeft_ > kVisionBuffer) {
          return Error("vision: block longer than its buffer");
        }
        state_ = State::Content;
        break;
      }
      case State::Content: {
        size_t n = std::min(in.size(), contentLeft_);
        out.insert(out.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
        contentLeft_ -= n;
        in = in.subspan(n);
        // With no content this step consumes nothing but still changes state, so the loop makes
        // progress.
        if (contentLeft_ == 0) state_ = State::Padding;
        break;
      }
      case State::Padding: {
        size_t n = std::min(in.size(), paddingLeft_);
        paddingLeft_ -= n;
        in = in.subspan(n);
        if (paddingLeft_ == 0) state_ = command_ == 0 ? State::Header : State::Raw;
        break;
      }
      case State::Raw:
        out.insert(out.end(), in.begin(), in.end());
        return {};
    }
  }
  // A block with nothing left to read ends here, not at the next byte.
  if (state_ == State::Content && contentLeft_ == 0) state_ = State::Padding;
  // A separate test rather than an else: a block with neither content nor padding passes through
  // both states in this one call.
  if (state_ == State::Padding && paddingLeft_ == 0) {
    state_ = command_ == 0 ? State::Header : State::Raw;
  }
  return {};
}

namespace {
void writeAddr(Writer& w, const UdpAddr& a) {
  w.u8(kCommandUdp);  // network: UDP
  w.u16(a.port);
  // The type codes are those XudpParser::next() reads back: 1 for 4 address bytes, 3 for 16.
  w.u8(a.len == 4 ? 1 : 3);
  w.bytes(a.bytes());
}
}  // namespace

void writeXudpFrame(Bytes& out, bool first, bool withAddr, const UdpAddr& to, ByteView datagram) {
  Writer w(out);
  // The metadata length excludes its own two bytes. A first frame to an IPv4 address has 4 + 8 =
  // 12, a "keep" frame without an address has 4.
  size_t meta = w.beginLen(2);
  w.u16(0);             // session 0
  w.u8(first ? 1 : 2);  // new, keep
  w.u8(1);              // data follows
  if (first || withAddr) writeAddr(w, to);
  w.endLen(meta, 2);
  w.u16(static_cast<uint16_t>(datagram.size()));
  w.bytes(datagram);
}

void XudpParser::add(ByteView in) {
  // Consumed frames are dropped here and not in next(), which returns views into this buffer.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), in.begin(), in.end());
}

Result<std::optional<XudpDatagram>> XudpParser::next() {
  for (;;) {
    // Parsing restarts at pos_ each time, and pos_ moves only after a whole frame was read, so
    // returning early loses nothing.
    Reader r(ByteView(buf_).subspan(pos_));
    uint16_t metaLen = r.u16();
    if (!r.ok()) return std::optional<XudpDatagram>();
    // Session id, status and option take 4 bytes; the address after them is optional.
    if (metaLen < 4) return Error("xudp: frame metadata too short");
    if (metaLen > kMaxMeta) return Error("xudp: frame metadata too long");
    Reader meta(r.bytes(metaLen));
    if (!r.ok()) return std::optional<XudpDatagram>();
    meta.u16();  // session id
    uint8_t status = meta.u8();
    uint8_t option = meta.u8();
    XudpDatagram d;
    if (!meta.empty()) {
      uint8_t network = meta.u8();
      uint16_t port = meta.u16();
      uint8_t type = meta.u8();
      if (!meta.ok()) return Error("xudp: frame metadata does not match its length");
      if (network != kCommandUdp) return Error("xudp: frame for a network other than UDP");
      if (type == 1 || type == 3) {
        d.from.len = type == 1 ? 4 : 16;
        ByteView ip = meta.bytes(d.from.len);
        // A short read yields an empty view; the check after the address turns it into an error.
        if (meta.ok()) std::memcpy(d.from.ip.data(), ip.data(), ip.size());
        d.from.port = port;
      } else if (type == 2) {
        // The name is stepped over and from.len stays 0, so the datagram is reported without an
        // address.
        meta.vec8();  // a name cannot be a datagram's source here
      } else {
        return Error("xudp: unknown address type " + std::to_string(type));
      }
      if (status == 1 && meta.left() == 8) meta.bytes(8);  // global id
      if (!meta.ok() || !meta.empty())
        return Error("xudp: frame metadata does not match its length");
    }
    ByteView data;
    if (option & 1) {
      data = r.vec16();
      if (!r.ok()) return std::optional<XudpDatagram>();
    }
    // Advances before the status is judged, so frames skipped by "continue" below are not read
    // again.
    pos_ += r.pos();
    if (option & 2) return Error("xudp: the server reported an error");
    switch (status) {
      case 2:  // keep
        // Frames without data produce no datagram; the loop goes on to the next buffered frame.
        if (data.empty()) continue;
        d.data = data;
        return std::optional<XudpDatagram>(d);
      case 4:  // keep-alive
        continue;
      case 1:
        if (!fromClient_) return Error("xudp: the server opened a new session");
        if (data.empty()) continue;
        d.data = data;
        return std::optional<XudpDatagram>(d);
      case 3:
        return Error("xudp: the peer ended the session");
      default:
        return Error("xudp: unknown frame status " + std::to_string(status));
    }
  }
}

}  // namespace pellux::reality
