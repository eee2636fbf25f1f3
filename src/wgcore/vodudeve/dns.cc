#include "wgcore/vodudeve/dns.h"

#include <algorithm>

#include "wgcore/vodudeve/be.h"

namespace pellux::wgcore::vodudeve {
namespace {

using be::get16;
using be::get32;

// A byte that may stand in a host name's label.
bool hostByte(uint8_t c) {
  return c > 0x20 && c < 0x7f && c != '.';
}
char lower(uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Walks the name at `pos`. With `out`, the labels are checked as host-name
// text and appended to it; without, only the structure is checked (enough
// to find where the name ends).
bool walkName(ByteView msg, size_t pos, std::string* out, size_t& next) {
  size_t textLen = 0;
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= msg.size()) return false;
    uint8_t c = msg[pos];
    if (c == 0) {
      if (!jumped) next = pos + 1;
      return true;
    }
    if (c >= 192) {
      if (pos + 1 >= msg.size() || ++pointers > kMaxDNSPointers) return false;
      if (!jumped) {
        next = pos + 2;
        jumped = true;
      }
      pos = size_t{c & 0x3fu} << 8 | msg[pos + 1];
      continue;
    }
    if (c >= 64) return false;
    if (pos + 1 + c > msg.size()) return false;
    if (out != nullptr) {
      textLen += c + (textLen > 0 ? 1 : 0);
      if (textLen > kMaxHostName) return false;
      if (!out->empty()) out->push_back('.');
      for (size_t i = pos + 1; i < pos + 1 + c; ++i) {
        if (!hostByte(msg[i])) return false;
        out->push_back(lower(msg[i]));
      }
    }
    pos += 1 + size_t{c};
  }
}

}  // namespace

std::optional<dnsNameRead> dnsName(ByteView msg, size_t pos) {
  dnsNameRead r;
  if (!walkName(msg, pos, &r.name, r.next)) return std::nullopt;
  return r;
}

dnsAnswerSet dnsAnswers(ByteView msg) {
  dnsAnswerSet out;
  if (msg.size() <= 11 || (msg[2] & 0x80) == 0) return out;
  const uint8_t* m = msg.data();
  size_t questions = get16(m + 4);
  size_t answers = get16(m + 6);
  size_t pos = 12;
  for (size_t i = 0; i < questions; ++i) {
    auto n = dnsName(msg, pos);
    if (!n || n->next + 4 > msg.size()) return {};
    if (!n->name.empty()) out.names.push_back(std::move(n->name));
    pos = n->next + 4;  // type and class
  }
  for (size_t i = 0; i < answers; ++i) {
    size_t next = 0;
    if (!walkName(msg, pos, nullptr, next) || next + 10 > msg.size()) break;
    uint16_t type = get16(m + next);
    uint32_t ttl = get32(m + next + 4);
    size_t len = get16(m + next + 8);
    pos = next + 10;
    if (pos + len > msg.size()) break;
    if (type == 1 && len == 4) {
      out.addrs.push_back(get32(m + pos));
      out.ttl = std::min(out.ttl, ttl);
    } else if (type == 5) {
      if (auto n = dnsName(msg, pos); n && !n->name.empty())
        out.names.push_back(std::move(n->name));
    }
    pos += len;
  }
  return out;
}

std::string clientHelloSNI(ByteView payload) {
  const uint8_t* p = payload.data();
  if (payload.size() < 5 || p[0] != 22 || p[1] != 3) return {};
  size_t record = std::min<size_t>(get16(p + 3), payload.size() - 5);
  if (record <= 3) return {};
  const uint8_t* hs = p + 5;
  if (hs[0] != 1) return {};  // ClientHello
  size_t hsLen = size_t{hs[1]} << 16 | size_t{hs[2]} << 8 | hs[3];
  size_t bodyLen = std::min(record - 4, hsLen);
  const uint8_t* body = hs + 4;
  if (bodyLen <= 34) return {};        // version and random
  size_t pos = 35 + size_t{body[34]};  // after the session ID
  if (pos + 2 > bodyLen) return {};
  pos += 2 + size_t{get16(body + pos)};  // cipher suites
  if (pos + 1 > bodyLen) return {};
  pos += 1 + size_t{body[pos]};  // compression methods
  if (pos + 2 > bodyLen) return {};
  size_t end = std::min(pos + 2 + get16(body + pos), bodyLen);
  pos += 2;
  while (pos + 4 <= end) {
    uint16_t type = get16(body + pos);
    size_t len = get16(body + pos + 2);
    pos += 4;
    if (pos + len > end) return {};
    if (type == 0) {  // server_name
      const uint8_t* ext = body + pos;
      if (len <= 4 || ext[2] != 0) return {};  // first entry must be a host name
      size_t nameLen = get16(ext + 3);
      if (nameLen + 5 > len || nameLen == 0 || nameLen > kMaxHostName) return {};
      std::string name;
      name.reserve(nameLen);
      for (size_t i = 0; i < nameLen; ++i) {
        uint8_t c = ext[5 + i];
        if (!hostByte(c) && c != '.') return {};
        name.push_back(lower(c));
      }
      return name;
    }
    pos += len;
  }
  return {};
}

}  // namespace pellux::wgcore::vodudeve
