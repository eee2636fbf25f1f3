/*
 * Turns TLS 1.3 shared secrets into record keys, uses those keys to seal and open records, and
 * supplies one-shot X25519, AES-256-GCM, Ed25519 and random-number helpers. The key schedule is a
 * chain: handshakeSecrets() comes first, its `handshake` output feeds applicationSecrets(), and
 * trafficKeys() turns a traffic secret into the key and IV that RecordCipher::make() takes. A
 * Suite passed along the chain fixes hash, key length and cipher, so one connection has to use the
 * same Suite throughout. RecordCipher is the only part that keeps state between calls: a keyed
 * context, an IV and a sequence number that must advance in step with the peer's.
 */
#include "reality/tls_crypto.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "reality/wire.h"

namespace pellux::reality {
namespace {

// Each row follows the field order of Suite. hashLen must equal the output size of the row's hash,
// because digest() allocates exactly that many bytes for EVP_Digest to fill.
const Suite kSuites[] = {
    {kAes128GcmSha256, 32, 16, EVP_sha256, EVP_aes_128_gcm},
    {kAes256GcmSha384, 48, 32, EVP_sha384, EVP_aes_256_gcm},
    {kChacha20Poly1305Sha256, 32, 32, EVP_sha256, EVP_chacha20_poly1305},
};

// Deleters for the libcrypto handles, so that early error returns release them too.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Shared core of hkdfExtract() and hkdfExpand(); `mode` picks the half, and `key` is the input
// keying material for extract or the pseudorandom key for expand.
Bytes hkdf(int mode, const EVP_MD* md, ByteView salt, ByteView key, ByteView info, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so the fetched one can go now.
  EVP_KDF_free(kdf);
  // Six slots are the maximum used: mode, digest, key, salt, info and the end marker. The entries
  // point at the caller's buffers and at `mode` instead of copying them, so these must stay alive
  // until EVP_KDF_derive.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(EVP_MD_get0_name(md)), 0);
  // An empty key is legal in HKDF-Extract; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty[1] = {0};
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.empty() ? kEmpty : key.data()), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) out.assign(len, 0);
  return out;
}

}  // namespace

// The pointer refers to a static table and stays valid for the life of the program, so a
// connection may keep it.
const Suite* suiteFor(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Bytes digest(const Suite& s, ByteView data) {
  Bytes out(s.hashLen);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, s.md(), nullptr);
  return out;
}

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  // Sized for the largest hash, then cut to the length HMAC reports, such as 32 bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is a string of hash-length zeros.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    // `salt` now views `zeros`, which is why that buffer is declared outside the block: it must
    // outlive the hkdf() call.
    salt = zeros;
  }
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, md, salt, ikm, {},
              static_cast<size_t>(EVP_MD_get_size(md)));
}

Bytes hkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, md, {}, prk, info, len);
}

// Builds the HkdfLabel structure as the expand info. For label "key", an empty context and len 16
// it holds the length 16 in two bytes, the label length 9 (6 + 3), the nine characters "tls13 key"
// and a context length of 0: 13 bytes in all. Label and context lengths are single bytes, so the
// label may have at most 249 characters and the context at most 255 bytes.
Bytes expandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context,
                  size_t len) {
  Bytes info;
  Writer w(info);
  w.u16(static_cast<uint16_t>(len));
  w.u8(static_cast<uint8_t>(6 + label.size()));
  w.str("tls13 ");
  w.str(label);
  w.u8(static_cast<uint8_t>(context.size()));
  w.bytes(context);
  return hkdfExpand(s.md(), secret, info, len);
}

Bytes deriveSecret(const Suite& s, ByteView secret, std::string_view label, ByteView hash) {
  return expandLabel(s, secret, label, hash, s.hashLen);
}

TrafficKeys trafficKeys(const Suite& s, ByteView secret) {
  return {expandLabel(s, secret, "key", {}, s.keyLen), expandLabel(s, secret, "iv", {}, 12)};
}

// Without a pre-shared key the schedule starts from hash-length zeros. The "derived" step over the
// hash of an empty transcript separates that stage from the next, where the ECDHE secret enters.
// Both traffic secrets bind `helloHash`, so client and server get matching keys only if they saw
// the same hello messages.
HandshakeSecrets handshakeSecrets(const Suite& s, ByteView ecdhe, ByteView helloHash) {
  Bytes zeros(s.hashLen, 0);
  Bytes early = hkdfExtract(s.md(), {}, zeros);
  Bytes derived = deriveSecret(s, early, "derived", digest(s, {}));
  HandshakeSecrets out;
  out.handshake = hkdfExtract(s.md(), derived, ecdhe);
  out.client = deriveSecret(s, out.handshake, "c hs traffic", helloHash);
  out.server = deriveSecret(s, out.handshake, "s hs traffic", helloHash);
  return out;
}

ApplicationSecrets applicationSecrets(const Suite& s, ByteView handshakeSecret,
                                      ByteView finishedHash) {
  Bytes derived = deriveSecret(s, handshakeSecret, "derived", digest(s, {}));
  Bytes zeros(s.hashLen, 0);
  // No new secret enters at this stage, so zeros stand in as the input; the strength comes from
  // the handshake secret through `derived`.
  Bytes master = hkdfExtract(s.md(), derived, zeros);
  return {deriveSecret(s, master, "c ap traffic", finishedHash),
          deriveSecret(s, master, "s ap traffic", finishedHash)};
}

// The side whose Finished is computed is chosen by `trafficSecret`: pass the client's or the
// server's handshake secret. The result is hashLen bytes.
Bytes finishedData(const Suite& s, ByteView trafficSecret, ByteView transcriptHash) {
  Bytes key = expandLabel(s, trafficSecret, "finished", {}, s.hashLen);
  return hmac(s.md(), key, transcriptHash);
}

// The result is a secret, not a key: run it through trafficKeys() and a new RecordCipher::make(),
// which also restarts the sequence number at 0 as a key change requires.
Bytes nextTrafficSecret(const Suite& s, ByteView secret) {
  return expandLabel(s, secret, "traffic upd", {}, s.hashLen);
}

Result<RecordCipher> RecordCipher::make(const Suite& s, const TrafficKeys& keys) {
  RecordCipher c;
  c.ctx_.reset(EVP_CIPHER_CTX_new());
  // The -1 leaves the direction open; seal() or open() sets it along with the nonce. The key is
  // loaded only here, so later records reuse it.
  if (!c.ctx_ || keys.iv.size() != 12 || keys.key.size() != s.keyLen ||
      EVP_CipherInit_ex(c.ctx_.get(), s.cipher(), nullptr, keys.key.data(), nullptr, -1) != 1) {
    return Error("tls: cannot set up record protection");
  }
  std::memcpy(c.iv_.data(), keys.iv.data(), 12);
  return c;
}

void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // XORs the sequence number, big-endian, into the last eight IV bytes. For seq_ 0x0102, out[11]
  // is XORed with 02 and out[10] with 01. No sequence number may repeat under one key, since that
  // would repeat the nonce.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(seq_ >> (8 * i));
}

// With 100 content bytes and no padding, inner is 101, len is 117 and 122 bytes are appended, the
// header ending in 00 75. `content` must not point into `out`, because the resize may move that
// buffer.
void RecordCipher::seal(ByteView content, uint8_t type, Bytes& out, size_t pad) {
  size_t inner = content.size() + 1 + pad;
  size_t len = inner + kTagLen;
  size_t at = out.size();
  out.resize(at + 5 + len);
  uint8_t* h = out.data() + at;
  h[0] = 23;
  h[1] = 3;
  h[2] = 3;
  h[3] = uint8_t(len >> 8);
  h[4] = uint8_t(len);
  uint8_t* body = h + 5;
  if (!content.empty()) std::memcpy(body, content.data(), content.size());
  body[content.size()] = type;
  std::memset(body + content.size() + 1, 0, pad);
  uint8_t iv[12];
  nonce(iv);
  int n = 0;
  EVP_CIPHER_CTX* c = ctx_.get();
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv);
  // The header goes in as additional data, so its length field must already count the tag.
  EVP_EncryptUpdate(c, nullptr, &n, h, 5);
  EVP_EncryptUpdate(c, body, &n, body, static_cast<int>(inner));
  EVP_EncryptFinal_ex(c, body + inner, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, body + inner);
  ++seq_;
}

Result<size_t> RecordCipher::open(ByteView header, std::span<uint8_t> body) {
  // The smallest valid body is 17 bytes: the tag plus the inner type byte.
  if (body.size() < kTagLen + 1) return Error("tls: record too short to decrypt");
  size_t inner = body.size() - kTagLen;
  uint8_t iv[12];
  nonce(iv);
  int n = 0;
  EVP_CIPHER_CTX* c = ctx_.get();
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv);
  EVP_DecryptUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size()));
  EVP_DecryptUpdate(c, body.data(), &n, body.data(), static_cast<int>(inner));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, body.data() + inner);
  // The tag has to be set before this call, which checks it. Decryption has already overwritten
  // `body` by then, so after an error its contents must not be used. seq_ moves on only when the
  // tag matches.
  if (EVP_DecryptFinal_ex(c, body.data() + inner, &n) != 1) {
    return Error("tls: bad record authentication tag");
  }
  ++seq_;
  return inner;
}

Key32 x25519Public(const Key32& priv) {
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Key32 out{};
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n);
  return out;
}

Result<Key32> x25519(const Key32& priv, ByteView peerPublic) {
  if (peerPublic.size() != 32) return Error("x25519: public key is not 32 bytes");
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!k || !p) return Error("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  Key32 out{};
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) {
    return Error("x25519: key agreement failed");
  }
  uint8_t acc = 0;
  // ORs all 32 bytes with no early exit, so the loop does the same work whatever the secret is.
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Error("x25519: key agreement failed");
  return out;
}

namespace {
// Seals or opens with a context made for this call. On open, `in` is ciphertext plus tag: 40 bytes
// give a 24-byte result, and the tag is read from offset 24. A nonce must not be reused for
// sealing under the same key.
std::optional<Bytes> aesGcm(bool seal, ByteView key, ByteView nonce, ByteView in, ByteView aad) {
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  if (!seal && in.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(),
                                                               EVP_CIPHER_CTX_free);
  size_t len = seal ? in.size() : in.size() - 16;
  Bytes out(len + (seal ? 16 : 0));
  int n = 0;
  EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0);
  EVP_CipherUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(len));
  if (!seal) {
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in.data() + len));
  }
  // On open this verifies the tag, and returning nothing discards the bytes decrypted so far. On
  // seal the tag exists only after this call, hence the order.
  if (EVP_CipherFinal_ex(c.get(), out.data() + len, &n) != 1) return std::nullopt;
  if (seal) EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
  return out;
}
}  // namespace

Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  auto r = aesGcm(true, key, nonce, plaintext, aad);
  // Empty means failure, for instance a key that is not 32 bytes; a successful result has at least
  // the 16 tag bytes, even for empty plaintext.
  return r ? *r : Bytes{};
}

std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return aesGcm(false, key, nonce, sealed, aad);
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  PkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
  if (!k) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing, and the message must be
  // given whole in a single call.
  return EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(c.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

void randomBytes(std::span<uint8_t> out) {
  // Aborts the process when no randomness is available, so callers never go on with predictable
  // bytes and have no error to check.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace pellux::reality
