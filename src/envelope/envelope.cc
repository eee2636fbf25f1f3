/*
 * Seals and opens binary messages laid out as header, AES-256-GCM ciphertext, GCM tag and a
 * trailing HMAC-SHA256. Both keys come from HKDF, fed either by a device secret or, for
 * registration, by an X25519 exchange with a one-time key. The sealing functions build a header
 * whose last 12 bytes are the GCM nonce and hand it to Keys::seal. The opening functions check
 * size, version and kind, then Keys::open verifies the HMAC before it decrypts. Both directions
 * must feed the header and the extra data in the same order, or authentication fails.
 */
#include "envelope/envelope.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "envelope/envelope_fixed.h"

namespace pellux::envelope {

// These outcomes carry a tag as well as text, so they can be told apart without comparing strings;
// errors from sslError carry text only.
const ErrorTag kMalformed{"envelope: malformed"};
const ErrorTag kAuthFailed{"envelope: authentication failed"};
const ErrorTag kTimestampOutOfRange{"envelope: timestamp out of range"};

Error malformed() {
  return Error(kMalformed, kMalformed.name);
}
Error authFailed() {
  return Error(kAuthFailed, kAuthFailed.name);
}
Error timestampOutOfRange() {
  return Error(kTimestampOutOfRange, kTimestampOutOfRange.name);
}

namespace {

constexpr size_t kNonceLen = 12;
constexpr size_t kKeyLen = 32;
// EVP update calls take int lengths; longer inputs go in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// The deleters let every early return release its OpenSSL object without cleanup code of its own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// "what: <library reason>", draining the library's error queue.
Error sslError(std::string_view what) {
  // This takes the oldest queued error, and the later clear drops the rest so that they cannot be
  // reported for an unrelated failure. An empty queue gives "failed" as the reason.
  unsigned long code = ERR_get_error();
  std::string reason = "failed";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return Error(std::string(what) + ": " + reason);
}

// A failure inside a sealing step has no sensible recovery (the inputs are
// ours and the library only fails when it cannot allocate).
[[noreturn]] void sealFailure() {
  std::abort();
}

// Aborts rather than continue without randomness, because repeating a GCM nonce under the same key
// breaks both secrecy and authentication.
void freshNonce(uint8_t* out) {
  if (RAND_bytes(out, static_cast<int>(kNonceLen)) != 1) std::abort();
}

// Writes big-endian, filling from the last byte backwards: 258 ends in the bytes 1, 2. Working on
// the unsigned form keeps the shifts well defined for negative values, and getInt64 reverses it.
void putInt64(uint8_t* out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(u & 0xff);
    u >>= 8;
  }
}

int64_t getInt64(const uint8_t* in) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | in[i];
  return static_cast<int64_t>(u);
}

std::array<uint8_t, 32> hmacSha256(const std::array<uint8_t, 32>& key, ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // A digest of any length other than 32 counts as a failure too, so a partly filled array is
  // never returned.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    sealFailure();
  }
  return out;
}

// A null output pointer tells EVP that the input is authenticated but not encrypted. Consecutive
// calls continue one run of such data, which lets seal and open pass header and extra separately.
// Empty input makes no call and succeeds.
bool cipherAad(EVP_CIPHER_CTX* c, ByteView aad, bool encrypt) {
  for (size_t off = 0; off < aad.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, aad.size() - off));
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(c, nullptr, &outl, aad.data() + off, n)
                     : EVP_DecryptUpdate(c, nullptr, &outl, aad.data() + off, n);
    if (ok != 1) return false;
  }
  return true;
}

bool cipherData(EVP_CIPHER_CTX* c, ByteView in, uint8_t* out, bool encrypt) {
  for (size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(c, out + off, &outl, in.data() + off, n)
                     : EVP_DecryptUpdate(c, out + off, &outl, in.data() + off, n);
    // GCM works as a stream and holds nothing back, so each update must output exactly as many
    // bytes as it took. That is also why the same offset serves input and output.
    if (ok != 1 || outl != n) return false;
  }
  return true;
}

// Runs HKDF-SHA256 for one 32-byte key. The parameter array stores pointers, not copies, so
// `digest` and `infoCopy` must stay alive until the derive call returns.
Result<std::array<uint8_t, 32>> hkdf(ByteView secret, ByteView salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return sslError("hkdf");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return sslError("hkdf");
  char digest[] = "SHA256";
  std::string infoCopy(info);
  // The parameter builders take non-const pointers but only read.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(), infoCopy.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<uint8_t, 32> out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return sslError("hkdf");
  return out;
}

Result<Pkey> x25519Public(ByteView raw) {
  // The length is checked first so that a wrong size gives a message with the actual count instead
  // of a general library error.
  if (raw.size() != kKeyLen) {
    return Error("x25519 public key: " + std::to_string(raw.size()) + " bytes, want 32");
  }
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!k) return sslError("x25519 public key");
  return k;
}

Result<Pkey> x25519Private(ByteView raw) {
  if (raw.size() != kKeyLen) {
    return Error("x25519 private key: " + std::to_string(raw.size()) + " bytes, want 32");
  }
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!k) return sslError("x25519 private key");
  return k;
}

// Computes the public half from a key object. Registration needs it on both sides: the sender puts
// it in the header, and the receiver rebuilds the salt with it.
Result<PublicKey> publicOf(EVP_PKEY* k) {
  PublicKey pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != pub.size()) {
    return sslError("x25519 public key");
  }
  return pub;
}

// The 32-byte X25519 shared secret; an all-zero result (a low-order peer
// key) is refused by the library.
Result<std::array<uint8_t, 32>> x25519(EVP_PKEY* priv, EVP_PKEY* peer) {
  // The private key must be set up for derivation before the peer is attached. `len` goes in as
  // the buffer size and comes back as the number of bytes written, which has to be 32.
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv, nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return sslError("x25519");
  }
  return out;
}

Result<Keys> registerKeys(const std::array<uint8_t, 32>& shared, const PublicKey& ephemeral,
                          const PublicKey& backend) {
  // The salt is the ephemeral public key in bytes 0 to 31 followed by the backend's in 32 to 63.
  // Sender and receiver must use this same order, and a change in either key gives different
  // message keys.
  std::array<uint8_t, 64> salt{};
  std::copy(ephemeral.begin(), ephemeral.end(), salt.begin());
  std::copy(backend.begin(), backend.end(), salt.begin() + 32);
  return Keys::derive(shared, salt, kRegisterLabel);
}

}  // namespace

int64_t timestampOf(SystemTime t) {
  // Rounds towards the past even before 1970: half a second before the epoch gives -1, where a
  // plain duration cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Keys::~Keys() {
  // OPENSSL_cleanse is used because an ordinary fill of memory about to be released may be
  // optimised away.
  OPENSSL_cleanse(enc_.data(), enc_.size());
  OPENSSL_cleanse(mac_.data(), mac_.size());
}

// Derives two independent keys from one secret by adding " enc" or " mac" to the label, so
// encryption and the HMAC do not share a key. Changing a label or suffix makes existing peers
// unable to open each other's messages.
Result<Keys> Keys::derive(ByteView secret, ByteView salt, std::string_view label) {
  auto enc = hkdf(secret, salt, std::string(label) + " enc");
  if (!enc.ok()) return enc.error();
  auto mac = hkdf(secret, salt, std::string(label) + " mac");
  if (!mac.ok()) return mac.error();
  Keys k;
  k.enc_ = *enc;
  k.mac_ = *mac;
  // The results still hold copies of the keys, which the destructor of `k` does not reach.
  OPENSSL_cleanse(enc->data(), enc->size());
  OPENSSL_cleanse(mac->data(), mac->size());
  return k;
}

// Produces header, ciphertext, tag and HMAC in one buffer. The header must end with a nonce not
// used before under these keys. `extra` is authenticated but not stored, so the receiver has to
// supply the same bytes.
Bytes Keys::seal(ByteView header, ByteView extra, ByteView plaintext) const {
  // A shorter header would put the nonce pointer before the start of the buffer.
  if (header.size() < kNonceLen) sealFailure();
  Bytes out;
  // Space for the HMAC is reserved now, although the next resize leaves it out, so appending it at
  // the end needs no reallocation.
  out.reserve(header.size() + plaintext.size() + kTagLen + kMacLen);
  out.assign(header.begin(), header.end());
  out.resize(header.size() + plaintext.size() + kTagLen);
  const uint8_t* nonce = header.data() + header.size() - kNonceLen;

  CipherCtx c(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
  // because the length has to be settled before the nonce is read.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, enc_.data(), nonce) != 1 ||
      !cipherAad(c.get(), header, true) || !cipherAad(c.get(), extra, true) ||
      !cipherData(c.get(), plaintext, out.data() + header.size(), true)) {
    sealFailure();
  }
  int outl = 0;
  uint8_t* tag = out.data() + header.size() + plaintext.size();
  // The final step yields no bytes in GCM, so `tag` merely serves as a valid output pointer. The
  // tag can be fetched only after this step.
  if (EVP_EncryptFinal_ex(c.get(), tag, &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) != 1) {
    sealFailure();
  }
  // At this point `out` holds header, ciphertext and tag, so the HMAC covers all three. `extra` is
  // not among them and is bound by the GCM tag alone.
  auto mac = hmacSha256(mac_, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// Reverses seal. A wrong `extra` passes the HMAC but fails at the GCM tag; both cases return the
// same authentication error.
Result<Bytes> Keys::open(ByteView message, size_t headerLen, ByteView extra) const {
  // This check also keeps the subtractions and slices below from running past the message. A
  // message with an empty plaintext has exactly the minimum size and is accepted.
  if (headerLen < kNonceLen || message.size() < headerLen + kTagLen + kMacLen) return malformed();
  ByteView body = message.first(message.size() - kMacLen);
  auto want = hmacSha256(mac_, body);
  // All 32 bytes are compared whatever the first difference.
  bool macOk = CRYPTO_memcmp(want.data(), message.data() + body.size(), kMacLen) == 0;
  // Nothing is decrypted unless the HMAC matches.
  if (!macOk) return authFailed();

  ByteView header = body.first(headerLen);
  ByteView sealed = body.subspan(headerLen);
  ByteView ciphertext = sealed.first(sealed.size() - kTagLen);
  ByteView tag = sealed.last(kTagLen);
  const uint8_t* nonce = header.data() + headerLen - kNonceLen;

  Bytes plain(ciphertext.size());
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, enc_.data(), nonce) != 1) {
    return sslError("aes-gcm");
  }
  // The header goes in before `extra`, as in seal. The expected tag must be set before the final
  // step, which compares it.
  if (!cipherAad(c.get(), header, false) || !cipherAad(c.get(), extra, false) ||
      !cipherData(c.get(), ciphertext, plain.data(), false) ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<uint8_t*>(tag.data())) != 1) {
    ERR_clear_error();
    return authFailed();
  }
  int outl = 0;
  uint8_t finalBuf[16];
  // Until this call succeeds, `plain` holds unverified data, so on failure it is wiped and not
  // returned.
  if (EVP_DecryptFinal_ex(c.get(), finalBuf, &outl) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return authFailed();
  }
  return plain;
}

// The random nonce in the header serves twice: as the GCM nonce here and as the value the response
// is bound to. nonceOf can read it back from the sealed bytes.
Bytes Keys::SealRequest(const DeviceId& device, SystemTime now, ByteView plaintext) const {
  Nonce nonce{};
  freshNonce(nonce.data());
  return seal(fixed::requestHeader(device, timestampOf(now), nonce), {}, plaintext);
}

Result<Bytes> Keys::OpenResponse(ByteView envelope, const Nonce& requestNonce) const {
  if (envelope.size() < kResponseHeaderLen || envelope[0] != kVersion ||
      envelope[1] != kKindResponse) {
    return malformed();
  }
  // Passing the request's nonce as extra data makes a response to a different request fail
  // authentication.
  return open(envelope, kResponseHeaderLen, requestNonce);
}

// The response has a fresh nonce of its own in the header, while the request's nonce is only
// authenticated and not sent back.
Bytes Keys::SealResponse(const Nonce& requestNonce, SystemTime now, ByteView plaintext) const {
  Nonce nonce{};
  freshNonce(nonce.data());
  return seal(fixed::responseHeader(timestampOf(now), nonce), requestNonce, plaintext);
}

Result<OpenedRequest> Keys::OpenRequest(ByteView envelope, SystemTime now) const {
  if (envelope.size() < kMinRequestLen || envelope[0] != kVersion || envelope[1] != kKindRequest) {
    return malformed();
  }
  // The header is part of the authenticated data, so the device, timestamp and nonce are read out
  // only after this succeeds.
  auto plain = open(envelope, kRequestHeaderLen, {});
  if (!plain.ok()) return plain.error();

  OpenedRequest r;
  // The offsets mirror fixed::requestHeader: device from 2, timestamp from 18, nonce from 26.
  std::copy_n(envelope.data() + 2, r.device.size(), r.device.begin());
  r.timestamp = getInt64(envelope.data() + 18);
  std::copy_n(envelope.data() + 26, r.nonce.size(), r.nonce.begin());
  // now - timestamp in nanoseconds; 128 bits hold any 64-bit stamp.
  using Wide = __int128;
  Wide nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Wide diff = nowNs - static_cast<Wide>(r.timestamp) * 1'000'000'000;
  Wide window = static_cast<Wide>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kTimestampWindow).count());
  // Stamps ahead of and behind the clock are treated alike, and a difference equal to the window
  // still passes. Fractions count: a stamp of 100 at time 100.5 gives 500,000,000 ns. As this runs
  // after authentication, the range error is given only for a message sealed with the right keys.
  if (diff < -window || diff > window) return timestampOutOfRange();
  r.plaintext = std::move(*plain);
  return r;
}

// Reads the nonce straight from the header without keys, so the result is not authenticated.
// Register and request messages are accepted; a response is malformed here. The nonce is found as
// the last 12 bytes of the header for that kind.
Result<Nonce> nonceOf(ByteView sealed) {
  if (sealed.size() < 2 || sealed[0] != kVersion) return malformed();
  size_t h = 0;
  if (sealed[1] == kKindRegister) {
    h = kRegisterHeaderLen;
  } else if (sealed[1] == kKindRequest) {
    h = kRequestHeaderLen;
  } else {
    return malformed();
  }
  if (sealed.size() < h) return malformed();
  Nonce n{};
  std::copy_n(sealed.data() + h - kNonceLen, n.size(), n.begin());
  return n;
}

// The secret must have the exact length, while the salt's length is not checked. The device label
// keeps these keys distinct from registration keys.
Result<Keys> DeviceKeys(ByteView secret, ByteView salt) {
  if (secret.size() != kDeviceSecretLen) return malformed();
  return Keys::derive(secret, salt, kDeviceLabel);
}

// Makes a new private key for each registration message. Any 32 random bytes will do, since X25519
// adjusts the required bits itself.
Result<Bytes> SealRegister(ByteView backendPublicKey, ByteView plaintext) {
  std::array<uint8_t, 32> ephemeral{};
  if (RAND_bytes(ephemeral.data(), static_cast<int>(ephemeral.size())) != 1) {
    return sslError("x25519 key generation");
  }
  Nonce nonce{};
  freshNonce(nonce.data());
  auto out = fixed::sealRegister(backendPublicKey, ephemeral, nonce, plaintext);
  // The result is kept in `out` first so that the private key is wiped whether sealing succeeded
  // or failed.
  OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
  return out;
}

// Repeats the sender's exchange from the other side: the backend's private key with the ephemeral
// public key from the header gives the same shared secret. A bad backend key returns its own
// error, so it is not mistaken for a bad message.
Result<OpenedRegister> OpenRegister(ByteView backendPrivateKey, ByteView envelope) {
  if (envelope.size() < kMinRegisterLen || envelope[0] != kVersion ||
      envelope[1] != kKindRegister) {
    return malformed();
  }
  auto priv = x25519Private(backendPrivateKey);
  if (!priv.ok()) return priv.error();
  auto backend = publicOf(priv->get());
  if (!backend.ok()) return backend.error();

  OpenedRegister r;
  std::copy_n(envelope.data() + 2, r.ephemeral.size(), r.ephemeral.begin());
  std::copy_n(envelope.data() + kRegisterHeaderLen - kNonceLen, r.nonce.size(), r.nonce.begin());
  // A sender's key that the exchange refuses cannot have sealed anything.
  auto peer = x25519Public(r.ephemeral);
  if (!peer.ok()) return authFailed();
  auto shared = x25519(priv->get(), peer->get());
  if (!shared.ok()) return authFailed();
  // The argument order is the sender's, ephemeral then backend, or the derived keys would differ.
  auto keys = registerKeys(*shared, r.ephemeral, *backend);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!keys.ok()) return keys.error();
  auto plain = keys->open(envelope, kRegisterHeaderLen, {});
  if (!plain.ok()) return plain.error();
  r.plaintext = std::move(*plain);
  return r;
}

namespace fixed {

// The layout is version, kind, 16 bytes of device, 8 of timestamp and 12 of nonce, 38 in all. The
// nonce has to stay last because seal and nonceOf look for it there.
Bytes requestHeader(const DeviceId& device, int64_t timestamp, const Nonce& nonce) {
  Bytes h(kRequestHeaderLen);
  h[0] = kVersion;
  h[1] = kKindRequest;
  std::copy(device.begin(), device.end(), h.begin() + 2);
  putInt64(h.data() + 18, timestamp);
  std::copy(nonce.begin(), nonce.end(), h.begin() + 26);
  return h;
}

// Without a device field the timestamp starts at 2 and the nonce at 10, so the header ends at 22.
Bytes responseHeader(int64_t timestamp, const Nonce& nonce) {
  Bytes h(kResponseHeaderLen);
  h[0] = kVersion;
  h[1] = kKindResponse;
  putInt64(h.data() + 2, timestamp);
  std::copy(nonce.begin(), nonce.end(), h.begin() + 10);
  return h;
}

// The output depends only on the arguments, with no randomness or clock. The caller must therefore
// supply a new ephemeral key or nonce for each message.
Result<Bytes> sealRegister(ByteView backendPublicKey, ByteView ephemeralPrivateKey,
                           const Nonce& nonce, ByteView plaintext) {
  auto server = x25519Public(backendPublicKey);
  if (!server.ok()) return server.error();
  auto priv = x25519Private(ephemeralPrivateKey);
  if (!priv.ok()) return priv.error();
  auto ephemeral = publicOf(priv->get());
  if (!ephemeral.ok()) return ephemeral.error();
  auto shared = x25519(priv->get(), server->get());
  if (!shared.ok()) return shared.error();
  PublicKey backend{};
  // x25519Public has already rejected any other length, so copying 32 bytes stays within the
  // input.
  std::copy_n(backendPublicKey.data(), backend.size(), backend.begin());
  auto keys = registerKeys(*shared, *ephemeral, backend);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!keys.ok()) return keys.error();

  Bytes header(kRegisterHeaderLen);
  header[0] = kVersion;
  header[1] = kKindRegister;
  // The ephemeral public key travels unencrypted because the receiver needs it to derive the keys.
  // It fills bytes 2 to 33, and the nonce follows up to byte 45.
  std::copy(ephemeral->begin(), ephemeral->end(), header.begin() + 2);
  std::copy(nonce.begin(), nonce.end(), header.begin() + 34);
  return keys->seal(header, {}, plaintext);
}

}  // namespace fixed

}  // namespace pellux::envelope
