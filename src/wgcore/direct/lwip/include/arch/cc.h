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
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() pellux_lwip_rand()

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) abort()

#endif /* PELLUX_LWIP_ARCH_CC_H */
