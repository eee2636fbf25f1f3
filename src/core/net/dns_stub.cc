/*
 * Builds one A query with c-ares, sends it over a socket from the caller's dial function and
 * returns the first address of the reply. Datagrams that do not match the query are skipped, so
 * the wait ends only with a matching reply or a receive error.
 */
#include "core/net/dns_stub.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>

#include <array>
#include <cctype>

#include "base/netaddr.h"
#include "platform/system.h"

namespace pellux::core {
namespace {

// DNS names ignore ASCII case, so a reply may echo the name in another case. Label length bytes
// are at most 63, below 'A' (65), so tolower leaves them as they are.
bool sameQuestion(const uint8_t* a, const uint8_t* b, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (std::tolower(a[i]) != std::tolower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> lookupIPv4(const Context& ctx, const DialFunc& dial, const std::string& server,
                               const std::string& host) {
  std::string where = fmt::format("lookup {} on {}", host, joinHostPort(server, "53"));
  std::array<uint8_t, 2> idBytes{};
  platform::randomBytes(idBytes);
  // High byte first, as in the DNS header: bytes 0x12 and 0x34 give id 0x1234.
  unsigned short id = static_cast<unsigned short>(idBytes[0] << 8 | idBytes[1]);
  unsigned char* query = nullptr;
  int queryLen = 0;
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The last argument, 0, leaves out the EDNS record, so the query is just the header and one
  // question. A length above the header size keeps the subtraction in the comparison below
  // positive.
  if (ares_create_query(name.c_str(), ns_c_in, ns_t_a, id, 1, &query, &queryLen, 0) !=
          ARES_SUCCESS ||
      queryLen <= NS_HFIXEDSZ) {
    if (query != nullptr) ares_free_string(query);
    return Error(where + ": invalid name");
  }
  std::vector<uint8_t> q(query, query + queryLen);
  ares_free_string(query);

  auto conn = dial(ctx, "udp4", joinHostPort(server, "53"));
  if (!conn.ok()) return Error::wrap(where, conn.error());
  if (auto sent = conn->sendAll(ctx, q); !sent.ok()) return Error::wrap(where, sent.error());

  std::vector<uint8_t> answer(4096);
  for (;;) {
    auto n = conn->recvSome(ctx, answer);
    if (!n.ok()) return Error::wrap(where, n.error());
    // A reply repeats the header and question, so it cannot be shorter than the query. This also
    // keeps the header reads and the comparison within the received bytes.
    if (*n < q.size()) continue;  // too short to be our answer
    const uint8_t* a = answer.data();
    unsigned short gotId = static_cast<unsigned short>(a[0] << 8 | a[1]);
    bool isResponse = (a[2] & 0x80) != 0;
    // The question section must be ours: same id, one question, same bytes.
    if (gotId != id || !isResponse || a[4] != 0 || a[5] != 1 ||
        !sameQuestion(a + NS_HFIXEDSZ, q.data() + NS_HFIXEDSZ, q.size() - NS_HFIXEDSZ)) {
      continue;
    }
    int rcode = a[3] & 0x0f;
    if (rcode == ns_r_nxdomain) return Error(where + ": no such host");
    if (rcode != ns_r_noerror) return Error(where + ": server misbehaving");
    std::array<ares_addrttl, 16> addrs{};
    int count = static_cast<int>(addrs.size());
    hostent* he = nullptr;
    int rc = ares_parse_a_reply(a, static_cast<int>(*n), &he, addrs.data(), &count);
    if (he != nullptr) ares_free_hostent(he);
    // A name that exists but has no A record, for example one with only IPv6 addresses, ends up
    // here and gives the same error as an unknown name.
    if (rc == ARES_ENODATA || (rc == ARES_SUCCESS && count == 0)) {
      return Error(where + ": no such host");
    }
    if (rc != ARES_SUCCESS) return Error(where + ": cannot parse DNS message");
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addrs[0].ipaddr, buf, sizeof buf);
    return std::string(buf);
  }
}

}  // namespace pellux::core
