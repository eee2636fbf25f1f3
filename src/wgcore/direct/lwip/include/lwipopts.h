/* lwIP options of the direct path's stack: one bare-metal (NO_SYS) instance
 * driven by one owner thread, IPv4 with TCP and UDP only, terminating every
 * connection an application opens to any address (LWIP_CATCHALL, our patch).
 *
 * Sizing: windows and buffers let one flow fill a 1 Gbit/s-class path at a
 * few milliseconds of round trip (the application side is a local adapter),
 * and the fixed pools bound what a flood of connections can take:
 *   - at most 4096 TCP connections held by the direct path, in a pool of
 *     5120 pcbs (the rest for TIME_WAIT, which lwIP recycles), plus 64
 *     listeners;
 *   - a receive window of 256 KiB and a send buffer of 1 MiB per
 *     connection, but segments and pbufs come from fixed pools shared by
 *     all (MEMP_NUM_TCP_SEG, MEM_SIZE), so the whole stack never holds more
 *     than about 48 MiB of data it sends however many peers stall. */
#ifndef PELLUX_LWIPOPTS_H
#define PELLUX_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_CATCHALL 1

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_RAW 0
#define LWIP_ICMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 1
#define IP_FORWARD 0
/* Fragments never reach the stack: the router passes whole packets only. */
#define IP_REASSEMBLY 0
#define IP_FRAG 0
/* Checks are skipped per packet for those the adapter summed itself. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define MEM_ALIGNMENT 8
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
/* Heap for outgoing segments (tcp_write copies) and input copies. */
#define MEM_SIZE (48 * 1024 * 1024)
#define MEM_USE_POOLS 0
#define PBUF_POOL_SIZE 64
/* Input packets are copied into heap pbufs (PBUF_RAM) or, for in-order
   data, handed over where they lie as custom pbufs (direct.cc, inPlace);
   never pool pbufs, so lwIP's check of the window against the pool does not
   apply. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define LWIP_SUPPORT_CUSTOM_PBUF 1
/* No link header: the room before each packet is what the adapter's writes
   may use (the router's headroom), so that segments are written from lwIP's
   buffers without a copy. */
#define PBUF_LINK_HLEN 16
#define MEMP_NUM_PBUF 1024
#define MEMP_NUM_TCP_PCB 5120
#define MEMP_NUM_TCP_PCB_LISTEN 64
#define MEMP_NUM_UDP_PCB 4
#define MEMP_NUM_TCP_SEG 32768
#define MEMP_NUM_SYS_TIMEOUT 8

#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
/* Sending to the application, a round trip includes the router's hand-off
   of its ACKs to the stack's thread: 256 KiB in flight limited a flow's
   rate, 1 MiB much less so. The buffer is taken from the heap (MEM_SIZE)
   as data is written, and the heap bounds all of them together. */
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN 4096
#define TCP_SNDQUEUELOWAT 2048
/* The sent callback asks for more once 32 KiB of the buffer are free again
   (lwIP keeps this below 64 KiB - 4 MSS): fewer, larger reads from the
   upstream socket. */
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (512 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 512
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
/* TIME_WAIT (2 MSL) only absorbs a retransmitted last FIN from a local
   adapter, whose round trip is far below a millisecond: 2 seconds. */
#define TCP_MSL 1000UL
#define TCP_MAXRTX 8
#define TCP_SYNMAXRTX 4
#define TCP_TTL 64
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
#define LWIP_NETIF_TX_SINGLE_PBUF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* The application side runs over a local adapter: checksums are still
   generated and checked (packets may come from a confused application),
   except on packets whose checksums the adapter computed itself (segmented
   or checksum-offloaded by the kernel), for which the direct stack turns the
   checks off while lwIP takes them in. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
/* Every checksum lwIP computes goes through our vectorised routine: the
   byte-at-a-time default cost more than all of lwIP's own TCP work. Data
   the stack sends is summed while tcp_write copies it in, so a segment's
   payload is not read again to send it. */
#define LWIP_CHKSUM pellux_lwip_chksum
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_CHKSUM_COPY(dst, src, len) pellux_lwip_chksum_copy(dst, src, len)

#define LWIP_NOASSERT 1
#define LWIP_DEBUG 0

#endif /* PELLUX_LWIPOPTS_H */
