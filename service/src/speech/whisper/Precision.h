#pragma once

#include <optional>
#include <string_view>

namespace lectaro::whisper {

// How the encoder's weights are held. Single precision gives the reference's numbers; bfloat16
// halves what the encoder reads and runs its products at about twice the speed on processors that
// multiply bfloat16 themselves, with the same words on the benchmark (README, the neural engine).
enum class Precision { F32, BF16 };

// "f32", "bf16", or "auto": bfloat16 where the processor multiplies it natively, else single
// precision. Nothing for other names.
std::optional<Precision> parsePrecision(std::string_view name);
const char* precisionName(Precision precision);

} // namespace lectaro::whisper
