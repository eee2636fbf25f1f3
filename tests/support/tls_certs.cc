/*
 * Builds a certificate chain in memory with OpenSSL: a self-signed root, an intermediate signed by
 * it, and leaves signed by the intermediate. make() joins the steps of creating a key, certifying
 * it and turning both into PEM text and a pin. TestPki keeps just the text, so leaf() parses the
 * intermediate back before it can sign. A leaf's certPem holds the leaf alone; a server whose
 * clients trust just the root must send the intermediate's too.
 */
#include "support/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "base/encoding.h"

namespace pellux::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(k != nullptr, "key");
  return k;
}

std::string pemOf(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied out before the BIO is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher leaves the key unencrypted, so no passphrase is needed to load it.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pinOf(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, hence the OPENSSL_free below. The pin covers the
  // public key alone, so two certificates for one key share it.
  int len = i2d_PUBKEY(k, &der);
  check(len > 0, "spki");
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  return base64Encode(ByteView(digest, sizeof digest));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the "hash" and "keyid" values their subject and issuer to compute from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Adds a copy at the end of the list, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuerKey` (self-signed when
// `issuer` is null).
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  Cert c(X509_new(), X509_free);
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(c.get(), 2);
  uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes of DER, without a leading zero byte: 0x9c
  // becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from an hour ago, so a peer with a slightly slow clock accepts it, until two days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 86400);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509* signer = issuer != nullptr ? issuer : c.get();
  // The order counts. "hash" digests the public key, so the key must be set already; "keyid"
  // copies the signer's subject key identifier, which for a self-signed certificate is the one
  // added here.
  addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExt(c.get(), signer, NID_subject_alt_name, san);
  }
  // Must come last, since the signature covers everything set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(c.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return c;
}

// The text form to hand out, plus the live handles needed to sign the next certificate down. The
// handles name their deleters because a function-pointer deleter has no usable default.
struct Made {
  CertKey ck;
  Cert cert{nullptr, X509_free};
  Key key{nullptr, EVP_PKEY_free};
};

Made make(const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
          const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  Made m;
  m.key = newKey();
  // Without an issuer key the new key signs its own certificate. Pass issuer and issuerKey
  // together or not at all, or the named issuer and the signature disagree.
  m.cert = makeCert(cn, m.key.get(), issuer, issuerKey != nullptr ? issuerKey : m.key.get(), ca,
                    dns, ips);
  m.ck = {pemOf(m.cert.get()), pemOf(m.key.get()), pinOf(m.key.get())};
  return m;
}

Cert parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // Null when the text holds no certificate.
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
}

Key parseKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

}  // namespace

TestPki::TestPki() {
  Made root = make("Pellux TEST-ONLY root", nullptr, nullptr, true, {}, {});
  Made inter = make("Pellux TEST-ONLY intermediate", root.cert.get(), root.key.get(), true, {}, {});
  root_ = root.ck;
  intermediate_ = inter.ck;
}

CertKey TestPki::leaf(const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ips) {
  Cert issuer = parse(intermediate_.certPem);
  Key issuerKey = parseKey(intermediate_.keyPem);
  // The common name is the first DNS name, else the first address, else a fixed word.
  std::string cn = dnsNames.empty() ? (ips.empty() ? "leaf" : ips[0]) : dnsNames[0];
  return make(cn, issuer.get(), issuerKey.get(), false, dnsNames, ips).ck;
}

CertKey TestPki::selfSigned(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ips) {
  std::string cn = dnsNames.empty() ? (ips.empty() ? "self" : ips[0]) : dnsNames[0];
  return make(cn, nullptr, nullptr, false, dnsNames, ips).ck;
}

}  // namespace pellux::testing
