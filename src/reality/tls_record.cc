/*
 * Cuts a received byte stream into TLS records, and record contents into handshake messages, by
 * returning views into the buffers instead of copies. For records, the caller fills space(),
 * reports the count through commit(), then calls next() until it yields nothing. Both next()
 * methods leave their offset alone while a unit is incomplete, so the same bytes are parsed again
 * once more have arrived.
 */
#include "reality/tls_record.h"

#include <cstring>

#include "reality/wire.h"

namespace pellux::reality {

std::span<uint8_t> RecordReader::space() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (buf_.size() - end_ < 5 + kMaxCiphertext) {
    // The buffer holds two full records, 2 * 16645 = 33290 bytes. Once next() has yielded nothing,
    // at most 16644 bytes remain, so moving them to the front leaves room for a whole record.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

Result<std::optional<Record>> RecordReader::next() {
  if (end_ - start_ < 5) return std::optional<Record>();
  uint8_t* h = buf_.data() + start_;
  uint8_t type = h[0];
  if (type < kContentChangeCipherSpec || type > kContentApplicationData) {
    return Error("tls: unexpected record type " + std::to_string(type));
  }
  if (h[1] != 3) return Error("tls: bad record version");
  size_t len = size_t(h[3]) << 8 | h[4];
  // Checked before waiting for the body: a length such as 65535 exceeds the whole buffer and could
  // never complete.
  if (len > kMaxCiphertext)
    return Error("tls: oversized record (" + std::to_string(len) + " bytes)");
  if (end_ - start_ < 5 + len) return std::optional<Record>();
  Record r{type, {h, 5}, {h + 5, len}};
  start_ += 5 + len;
  return std::optional<Record>(r);
}

Result<std::optional<HandshakeMessage>> HandshakeAssembler::next() {
  // Storage is reclaimed only when every byte has been consumed; until then consumed messages stay
  // in front of pos_.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return std::optional<HandshakeMessage>();
  const uint8_t* p = buf_.data() + pos_;
  // Three bytes, big-endian: 00 01 2c is 300, so 304 bytes must be available with the header.
  size_t len = size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
  if (len > kMaxHandshakeMessage) {
    return Error("tls: oversized handshake message (" + std::to_string(len) + " bytes)");
  }
  if (avail < 4 + len) return std::optional<HandshakeMessage>();
  HandshakeMessage m{p[0], {p + 4, len}, {p, 4 + len}};
  pos_ += 4 + len;
  return std::optional<HandshakeMessage>(m);
}

std::string alertName(uint8_t d) {
  switch (d) {
    case 0:
      return "close_notify";
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 22:
      return "record_overflow";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 47:
      return "illegal_parameter";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 80:
      return "internal_error";
    case 90:
      return "user_canceled";
    case 109:
      return "missing_extension";
    case 112:
      return "unrecognized_name";
    case 120:
      return "no_application_protocol";
    default:
      return "alert " + std::to_string(d);
  }
}

}  // namespace pellux::reality
