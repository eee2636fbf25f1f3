// Payment-site handling: DNS questions for the payment provider's hosts
// that an application sends to the tunnel's DNS servers or to the payment
// resolvers are not forwarded; the router asks the resolvers'
// DNS-over-HTTPS service over the physical interface and answers the
// application itself, from the address it asked. The same resolver finds
// another address of a payment host whose first address does not answer a
// TLS ClientHello.
//
// The payment domain, the DoH URL and the resolver addresses are deployment
// data (PaymentSettings); every HTTPS connection goes to the first resolver
// address, port 443, through the router's Physical dialer, whatever the URL
// names, and the certificate must be valid for the URL's host.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "base/task_group.h"
#include "wgcore/vodudeve/paths.h"
#include "wgcore/vodudeve/physical.h"

namespace pellux::wgcore::vodudeve {

class Router;

struct PaymentSettings {
  // The payment provider's registrable domain; its names and every name
  // below it are payment hosts. Empty: no name is.
  std::string domain;
  // The DNS-over-HTTPS endpoint ("https://host/dns-query").
  std::string dohURL;
  // The public resolvers whose payment questions the router answers; the
  // first is where DoH connections go. Host order.
  std::vector<uint32_t> resolvers = {0x4d585808, 0x4d585801};  // 77.88.8.8, 77.88.8.1
  // A PEM file of roots trusted besides the system's; "" for none.
  std::string extraRootCerts;
};

// Lower case, one trailing "." dropped; true for `domain` and names ending
// in "." + `domain`.
bool isPaymentHost(std::string_view name, std::string_view domain);

// The UDP payload is a DNS query (opcode 0) with exactly one question, of
// class IN, for a payment host.
bool paymentDNSQuestion(ByteView payload, std::string_view domain);

// The answer packet to the application's query `q`: IPv4 from the server it
// asked, UDP from port 53 to its port, no UDP checksum, `response` as is.
Bytes paymentDNSReply(ByteView response, const pkt& q);

class paymentResolver final : public paymentPath {
 public:
  static constexpr int kSlots = 16;
  static constexpr auto kRequestTimeout = std::chrono::seconds(3);
  static constexpr size_t kMaxResponse = 1232;

  paymentResolver(Router& r, PaymentSettings s);
  ~paymentResolver() override;

  bool forwardPaymentDNS(const pkt& p) override;
  bool isResolver(uint32_t addr) const override;
  void close() override;

  // One DNS-over-HTTPS exchange of `query`; the response when its code is
  // NOERROR or NXDOMAIN.
  Result<Bytes> resolve(const Context& ctx, ByteView query);
  // Another public IPv4 address of `name`, not `current`; none when no slot
  // is free, the lookup fails or there is no such address.
  std::optional<uint32_t> alternateAddress(const Context& ctx, std::string_view name,
                                           uint32_t current);
  const PaymentSettings& settings() const { return s_; }

 private:
  bool takeSlot();
  void lookup(Bytes packet);

  Router& r_;
  const PaymentSettings s_;
  std::atomic<int> slots_{kSlots};
  ContextPtr ctx_;
  CancelFunc cancel_;
  TaskGroup tasks_;
};

}  // namespace pellux::wgcore::vodudeve
