// Arbitrary bytes given to the opening side of the envelope must never crash
// or read outside the input, and whatever opens must have the shape its
// kind promises.
//
// Input: one selector byte, then the envelope (for responses: the request
// nonce, then the envelope). In the "MACed" modes the
// fuzzer's bytes get a valid HMAC appended, so AES-GCM, the clear fields and
// the timestamp window see arbitrary input too (random bytes alone almost
// never pass the HMAC).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "envelope/envelope.h"

namespace {

using namespace pellux;
using namespace pellux::envelope;

const Bytes kSecret(32, 0x5a);
const Bytes kSalt = {'f', 'u', 'z', 'z', 'v', '1'};
const Bytes kBackendPrivate(32, 0x42);
const SystemTime kNow = SystemTime(std::chrono::seconds(1'700'000'000));

const Keys& keys() {
  static const Keys k = DeviceKeys(kSecret, kSalt).value();
  return k;
}

// The device MAC key, derived here without the library.
const std::array<uint8_t, 32>& macKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> out{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    std::string info = std::string(kDeviceLabel) + " mac";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(kSecret.data()),
                                          kSecret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(kSalt.data()),
                                          kSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) std::abort();
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
  }();
  return key;
}

Bytes withMac(ByteView body) {
  Bytes out(body.begin(), body.end());
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), macKey().data(), 32, body.data(), body.size(), mac.data(), &len);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The answered request's nonce comes first, then the response.
void openResponse(ByteView in, bool mac) {
  Nonce nonce{};
  if (in.size() >= nonce.size()) {
    std::copy_n(in.begin(), nonce.size(), nonce.begin());
    in = in.subspan(nonce.size());
  }
  Bytes env = mac ? withMac(in) : Bytes(in.begin(), in.end());
  auto r = keys().OpenResponse(env, nonce);
  if (r.ok()) {
    check(r->size() + kMinResponseLen == env.size());
  } else {
    check(r.error().is(kMalformed) || r.error().is(kAuthFailed));
  }
}

void openRequest(ByteView in) {
  auto r = keys().OpenRequest(in, kNow);
  if (r.ok()) {
    check(r->plaintext.size() + kMinRequestLen == in.size());
    auto n = nonceOf(in);
    check(n.ok() && *n == r->nonce);
    // The answer to what opened must open with the same nonce.
    Bytes answer = keys().SealResponse(r->nonce, kNow, r->plaintext);
    auto back = keys().OpenResponse(answer, r->nonce);
    check(back.ok() && *back == r->plaintext);
  } else {
    check(r.error().is(kMalformed) || r.error().is(kAuthFailed) ||
          r.error().is(kTimestampOutOfRange));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      openResponse(in, false);
      break;
    case 1:
      openRequest(in);
      break;
    case 2:
      openResponse(in, true);
      break;
    case 3:
      openRequest(withMac(in));
      break;
    case 4: {
      auto r = OpenRegister(kBackendPrivate, in);
      if (r.ok()) check(r->plaintext.size() + kMinRegisterLen == in.size());
      (void)nonceOf(in);
      break;
    }
  }
  return 0;
}
