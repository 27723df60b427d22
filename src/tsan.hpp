#pragma once
// Happens-before edges ThreadSanitizer cannot see by itself: hand-overs
// through a library built without it (gRPC's completion queue and its
// callback threads synchronize inside libgrpc). The sender releases the
// address after its last write; the receiver acquires it before its first
// read. No code outside ThreadSanitizer builds.
#if defined(TARVEX_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarvex {

inline void tsan_release([[maybe_unused]] const void* address) {
#if defined(TARVEX_TSAN)
  __tsan_release(const_cast<void*>(address));
#endif
}

inline void tsan_acquire([[maybe_unused]] const void* address) {
#if defined(TARVEX_TSAN)
  __tsan_acquire(const_cast<void*>(address));
#endif
}

}  // namespace tarvex
