// TEST-ONLY certificates made at test time: a root CA, an intermediate CA
// and leaf certificates for HTTPS servers in tests, with their public-key
// pins.
#pragma once

#include <string>
#include <vector>

namespace pellux::testing {

struct CertKey {
  std::string certPem;
  std::string keyPem;
  std::string pin;  // base64 SHA-256 of the SubjectPublicKeyInfo
};

class TestPki {
 public:
  TestPki();
  // A leaf for `dnsNames` and `ips`, signed by the intermediate.
  CertKey leaf(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);
  // A self-signed certificate that no one trusts.
  static CertKey selfSigned(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ips);

  const CertKey& root() const { return root_; }
  const CertKey& intermediate() const { return intermediate_; }

 private:
  CertKey root_;
  CertKey intermediate_;
};

}  // namespace pellux::testing
