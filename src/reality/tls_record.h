// The TLS record layer's framing (RFC 8446 section 5): a record reader over a
// byte stream, and the reassembly of handshake messages from record
// plaintexts. Both bound every length they accept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"

namespace pellux::reality {

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;

inline constexpr uint8_t kMsgClientHello = 1;
inline constexpr uint8_t kMsgServerHello = 2;
inline constexpr uint8_t kMsgNewSessionTicket = 4;
inline constexpr uint8_t kMsgEncryptedExtensions = 8;
inline constexpr uint8_t kMsgCertificate = 11;
inline constexpr uint8_t kMsgCertificateRequest = 13;
inline constexpr uint8_t kMsgCertificateVerify = 15;
inline constexpr uint8_t kMsgFinished = 20;
inline constexpr uint8_t kMsgKeyUpdate = 24;
inline constexpr uint8_t kMsgCompressedCertificate = 25;

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = 16384 + 256;
// Longest handshake message accepted (a real site's certificate chain fits).
inline constexpr size_t kMaxHandshakeMessage = 1 << 17;

struct Record {
  uint8_t type = 0;
  std::span<uint8_t> header;  // the 5 header bytes
  std::span<uint8_t> body;    // writable, for decryption in place
};

// Collects stream bytes and hands out whole records. Views returned by
// next() stay valid until the next call of space() or next().
class RecordReader {
 public:
  RecordReader() : buf_(2 * (5 + kMaxCiphertext)) {}

  // Room for the next read from the stream; commit() what was read.
  std::span<uint8_t> space();
  void commit(size_t n) { end_ += n; }

  // The next whole record, nothing when more bytes are needed, or an error
  // for a header no TLS peer sends (unknown type, bad version, oversize).
  Result<std::optional<Record>> next();
  // Bytes of an incomplete record are waiting.
  bool partial() const { return end_ > start_; }

 private:
  Bytes buf_;
  size_t start_ = 0, end_ = 0;
};

struct HandshakeMessage {
  uint8_t type = 0;
  ByteView body;  // without the 4-byte header
  ByteView raw;   // with the header, as it enters the transcript
};

// Reassembles handshake messages that span or share records.
class HandshakeAssembler {
 public:
  void add(ByteView plaintext) { buf_.insert(buf_.end(), plaintext.begin(), plaintext.end()); }
  // The next whole message, nothing when more bytes are needed, or an error
  // for one longer than kMaxHandshakeMessage. The views stay valid until the
  // next call of add() or next().
  Result<std::optional<HandshakeMessage>> next();
  bool empty() const { return pos_ >= buf_.size(); }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

// "close_notify", "handshake_failure", ... or "alert N".
std::string alertName(uint8_t description);

}  // namespace pellux::reality
