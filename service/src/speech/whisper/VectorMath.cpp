#include "VectorMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define LECTARO_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define LECTARO_VECTOR_CLONES
#endif

namespace lectaro::whisper {

namespace {

// e^x for x ≤ 88: 2^n · e^r with |r| ≤ ln2/2 and a degree-6 polynomial for e^r. Below -87 it
// gives 0 (the softmax's arguments are never above 0, and such terms vanish beside the largest).
inline float expPoly(float x) {
    x = x < -87.0f ? -87.0f : x;
    x = x > 88.0f ? 88.0f : x;
    // Rounded to the nearest integer by adding and taking away 1.5·2²³, which vectorises where
    // floor would be a library call.
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const auto bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// erf(x) to within 1.5e-7 (Abramowitz and Stegun 7.1.26).
inline float erfPoly(float x) {
    const float a = std::fabs(x);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float p = 1.061405429f;
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    const float y = 1.0f - p * t * expPoly(-a * a);
    return x < 0 ? -y : y;
}

} // namespace

LECTARO_VECTOR_CLONES void softmaxRow(float* s, int n) {
    float mx = s[0];
#pragma omp simd reduction(max : mx)
    for (int j = 1; j < n; ++j)
        mx = s[j] > mx ? s[j] : mx;
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int j = 0; j < n; ++j) {
        s[j] = expPoly(s[j] - mx);
        sum += s[j];
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (int j = 0; j < n; ++j)
        s[j] *= inv;
}

LECTARO_VECTOR_CLONES void gelu(float* x, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + erfPoly(x[i] * 0.70710678118654752f));
}

} // namespace lectaro::whisper
