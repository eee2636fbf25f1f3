// A fixed Ed25519 key for fuzz targets that need records whose signature
// verifies, so that the decoding behind the signature check sees arbitrary
// input.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "core/brain/signed.h"

namespace pellux::fuzz {

struct FixedSigner {
  core::SigningKey pub{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv{nullptr, EVP_PKEY_free};

  explicit FixedSigner(uint8_t seedByte) {
    const Bytes seed(32, seedByte);
    priv.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
    size_t len = pub.size();
    if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), pub.data(), &len) != 1) std::abort();
  }

  // Standard base64 of the signature of `message`.
  std::string sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes sig(64);
    size_t len = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, priv.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
      std::abort();
    }
    return base64Encode(sig);
  }
};

}  // namespace pellux::fuzz
