#pragma once

#include <cstddef>

namespace lectaro::whisper {

// The network's element-wise work in forms the compiler turns into vector code, with a copy for
// each processor generation chosen when the program loads. exp and erf are polynomials with
// errors near single precision's own (1e-7 relative and 1.5e-7 absolute), far inside what the
// model's numbers need; libm's scalar calls took about half of the encoder's time.

// s[0..n) = softmax(s[0..n)).
void softmaxRow(float* s, int n);
// x[0..n) = GELU(x) with the error function, as the model was trained.
void gelu(float* x, std::size_t n);

} // namespace lectaro::whisper
