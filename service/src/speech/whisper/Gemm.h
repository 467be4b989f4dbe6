#pragma once

#include <cstdint>
#include <vector>

namespace lectaro::whisper {

// C[M×N] = op(A)·op(B) + beta·C, row-major, on the BLAS the library is built with.
void gemm(bool transA, bool transB, int M, int N, int K, const float* A, int lda, const float* B, int ldb, float* C,
          int ldc, float beta = 0.0f);

// The name of that BLAS, for the benchmark's report.
const char* gemmBackend();

// Whether the processor multiplies bfloat16 numbers itself (AVX-512 BF16 or AMX), so that products
// over bfloat16 weights run at about twice the speed of single precision rather than emulated.
bool bf16Native();

// x rounded to the nearest bfloat16, ties to even.
inline uint16_t toBf16(float x) {
    uint32_t u;
    static_assert(sizeof u == sizeof x);
    __builtin_memcpy(&u, &x, sizeof u);
    if ((u & 0x7fffffffu) > 0x7f800000u) // NaN stays NaN
        return static_cast<uint16_t>((u >> 16) | 0x40);
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
}

// C[M×N] = A[M×K]·Wᵀ + beta·C (beta 0 or 1), with W [N×K] in bfloat16; A is rounded to bfloat16
// on the way and the sums are kept in single precision. Any number of threads may call it at once.
void gemmBf16(int M, int N, int K, const float* A, const uint16_t* W, float* C, float beta = 0.0f);

} // namespace lectaro::whisper
