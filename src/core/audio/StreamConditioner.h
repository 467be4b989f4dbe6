#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace lectaro::audio {

// The chunk conditioning in streaming form, for audio sent while it is still being spoken: each
// piece of raw interleaved 16-bit blocks comes back as 16 kHz mono 16-bit samples at once, with
// the mix-down, the linear resampling and the 200-sample moving-average high-pass continuing across
// pieces. Only the gain differs from the whole-chunk form, which scales by the chunk's final peak:
// here every piece is scaled by NORMALISED_PEAK over the largest magnitude heard so far (this piece
// included), so no sample ever clips and the gain only falls as louder speech comes.
//
// The first window of samples is held back until the filter has a full window (the earliest
// samples take the first full window's mean, as in the whole-chunk filter); finish() hands over
// what is still held.
class StreamConditioner {
public:
    StreamConditioner(int channels, int rate);

    // Little-endian interleaved 16-bit samples, whole frames.
    std::vector<int16_t> feed(const QByteArray& block);
    std::vector<int16_t> feed(const std::vector<QByteArray>& blocks);
    // The end of the utterance: what the filter still held (a short utterance passes unfiltered).
    std::vector<int16_t> finish();

    // Output samples so far.
    std::size_t produced() const { return m_produced; }

private:
    void resampleInto(const std::vector<double>& mono, std::vector<double>& out);
    void filterInto(const std::vector<double>& in, std::vector<double>& out);
    std::vector<int16_t> scale(const std::vector<double>& y);

    int m_channels;
    int m_rate;
    double m_step;             // input samples per output sample
    std::size_t m_inputs = 0;  // mono input samples seen
    std::size_t m_outputs = 0; // resampled samples made
    bool m_haveLast = false;
    double m_last = 0.0; // the input sample just before the current piece
    // High-pass: the samples of the current window and their sum, the samples held until the
    // first window is full.
    std::deque<double> m_window;
    double m_sum = 0.0;
    std::vector<double> m_held;
    bool m_primed = false;
    double m_peak = 0.0;
    std::size_t m_produced = 0;
};

// 16-bit samples as little-endian bytes, as the streamed request carries them.
QByteArray pcmBytes(const std::vector<int16_t>& samples);

} // namespace lectaro::audio
