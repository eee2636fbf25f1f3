/* Platform glue of lwIP on Linux with a C11/C++ compiler. */
#ifndef PELLUX_LWIP_ARCH_CC_H
#define PELLUX_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#define LWIP_NO_CTYPE_H 0

#ifdef __cplusplus
extern "C" {
#endif
/* Random numbers for initial sequence numbers and ports (getrandom). */
uint32_t pellux_lwip_rand(void);
/* The Internet checksum of `len` bytes at any alignment, not inverted, in
   the byte order of a 16-bit word loaded from memory (what lwIP's own
   routine answers), computed with the vector code the adapter uses. */
uint16_t pellux_lwip_chksum(const void* data, int len);
/* Copies `len` bytes from `src` to `dst` and answers their checksum as
   pellux_lwip_chksum does, in one pass over the bytes. */
uint16_t pellux_lwip_chksum_copy(void* dst, const void* src, uint16_t len);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() pellux_lwip_rand()

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) abort()

#endif /* PELLUX_LWIP_ARCH_CC_H */
