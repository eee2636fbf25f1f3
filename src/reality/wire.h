// Bounded big-endian readers and writers for the TLS, VLESS and XUDP wire
// formats. A Reader never reads past its view: a short read sets the failed
// flag and returns zeros, so a parser checks ok() once after a run of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace pellux::reality {

class Reader {
 public:
  explicit Reader(ByteView data) : d_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= d_.size(); }
  size_t left() const { return ok_ ? d_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }

  uint8_t u8() {
    if (!need(1)) return 0;
    return d_[pos_++];
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u24() {
    if (!need(3)) return 0;
    uint32_t v = uint32_t(d_[pos_]) << 16 | uint32_t(d_[pos_ + 1]) << 8 | d_[pos_ + 2];
    pos_ += 3;
    return v;
  }
  ByteView bytes(size_t n) {
    if (!need(n)) return {};
    ByteView v = d_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // A vector with a length prefix of 1, 2 or 3 bytes.
  ByteView vec8() { return bytes(u8()); }
  ByteView vec16() { return bytes(u16()); }
  ByteView vec24() { return bytes(u24()); }
  ByteView rest() { return bytes(left()); }

 private:
  bool need(size_t n) {
    if (!ok_ || d_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  ByteView d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends to a byte vector; length prefixes are reserved and filled later.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u24(uint32_t v) {
    out_.push_back(uint8_t(v >> 16));
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void str(std::string_view s) { bytes(asBytes(s)); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }

  // Reserves a `width`-byte length field (1, 2 or 3); returns its offset.
  size_t beginLen(int width) {
    size_t at = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return at;
  }
  // Fills the field reserved at `at` with the number of bytes written since.
  void endLen(size_t at, int width) {
    size_t n = out_.size() - at - static_cast<size_t>(width);
    for (int i = width - 1; i >= 0; --i) {
      out_[at + static_cast<size_t>(i)] = uint8_t(n);
      n >>= 8;
    }
  }
  size_t size() const { return out_.size(); }

 private:
  Bytes& out_;
};

}  // namespace pellux::reality
