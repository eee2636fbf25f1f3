/*
 * Checks Ed25519 signatures with OpenSSL and gives out a signed payload only after its signature
 * has verified.
 */
#include "core/brain/signed.h"

#include <openssl/evp.h>

#include <memory>

namespace pellux::core {

const ErrorTag kBadSignature{"signature does not verify"};

bool ed25519Verify(const SigningKey& key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md) return false;
  // Ed25519 does its own hashing, so the digest stays null and the message goes in whole with one
  // call.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<Bytes> verifySigned(const SignedBlob& blob, const SigningKey& key) {
  auto payload = base64Decode(blob.Payload);
  auto sig = base64Decode(blob.Sig);
  // Both decodings are tested before they are dereferenced; bad base64 and a wrong signature end
  // in the same error.
  if (!payload || !sig || !ed25519Verify(key, *payload, *sig)) {
    return Error(kBadSignature, kBadSignature.name);
  }
  return std::move(*payload);
}

}  // namespace pellux::core
