#pragma once

#include "meeting_analyzer/utils.hpp"

namespace tarvex {

// The loops reduce_to_half may run in. It takes the fastest this CPU has;
// the others stay callable so that each can be checked on any x86 machine.
enum class HalvingKernels { plain, sse2, avx2 };

bool halving_kernels_available(HalvingKernels kernels);
// reduce_to_half with the given kernels, which must be available.
RgbImage reduce_to_half(const RgbaImage& image, HalvingKernels kernels);

}  // namespace tarvex
