// Sizes, limits and protocol constants of the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace pellux::wgcore::device {

// Buffers and packets.
inline constexpr size_t MaxMessageSize = 2016;  // one pooled buffer: 2048 - 32
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportOffsetContent = 16;
inline constexpr size_t MaxContentSize = MaxMessageSize - MessageTransportHeaderSize - 16;  // 1984
inline constexpr int DefaultMTU = 1420;
inline constexpr size_t MinMessageSize = 32;  // an empty transport message (keepalive)
inline constexpr size_t MessageKeepaliveSize = 32;

// Message types and sizes.
inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;
inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportSize = 32;  // header + tag, no payload

// Device limits.
inline constexpr size_t MaxPeers = 65536;
inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
// The most packets one container carries through sealing or opening: a
// whole read batch of the binds and TUN devices (128), so that one peer's
// batch is sealed or opened by the task that read it, in the same core's
// cache. A longer batch is cut into containers of this size, and all but the
// last go to the parallel workers.
inline constexpr size_t MaxContainerPackets = 128;
inline constexpr size_t UnderLoadQueueSize = QueueHandshakeSize / 8;  // 128
inline constexpr Duration UnderLoadAfterTime = 1s;

// Protocol constants.
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr Duration RekeyAfterTime = 120s;
inline constexpr Duration RekeyAttemptTime = 90s;
inline constexpr Duration RejectAfterTime = 180s;
inline constexpr Duration KeepaliveTimeout = 10s;
inline constexpr Duration CookieRefreshTime = 120s;
inline constexpr Duration HandshakeInitationRate = 20ms;
inline constexpr Duration MaxRetransmitJitter = 333ms;
inline constexpr Duration ZeroKeyMaterialAfter = 3 * RejectAfterTime;  // 540 s

// The handshake retransmission timeout, shared by every device of the
// process: 5 s until set, always within 1 s .. 10 s. Read afresh at every use.
Duration RekeyTimeout();
void SetRekeyTimeout(Duration d);
// Retries continue while the attempt count is at most this: floor(90 s / RekeyTimeout).
uint32_t MaxHandshakeRetries();

}  // namespace pellux::wgcore::device
