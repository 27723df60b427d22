#pragma once
// Whether this build runs under ASan or TSan, whose shadow memory and
// quarantine of freed blocks dwarf any resident-memory figure a test measures.
// The build defines the macros (clang names no macro for ASan).

namespace tarvex::testkit {

#if defined(TARVEX_ASAN) || defined(TARVEX_TSAN)
inline constexpr bool kMemoryFiguresSanitized = true;
#else
inline constexpr bool kMemoryFiguresSanitized = false;
#endif

}  // namespace tarvex::testkit
