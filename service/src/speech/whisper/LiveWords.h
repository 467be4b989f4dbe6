#pragma once

// The words a stream shows while the audio still arrives: the units passes are compared in, how
// many words a pass heard, and which of them are confirmed.

#include "WhisperEngine.h"

#include <QString>

#include <cstddef>
#include <string>
#include <vector>

namespace lectaro::whisper {

// How a pass over the words so far decodes `samples` of audio (the abort flag and the detokenizer
// are the caller's): 2 beams at temperature 0 without the fallback, the encoder fed only what was
// heard, at most 16 + 8 tokens per second heard (a pass that runs on is a loop). The final text's
// 5-beam search and a greedy pass part on the words the model is unsure of, and two greedy passes
// over much the same audio make the same mistake, which then stands for two updates and is
// confirmed. Two beams already agree with the final text about as often as three or five, for the
// least extra processor time (bench_transcribe_stream).
DecodeOptions livePassOptions(std::size_t samples);

// Han and kana: written without spaces, a word or a syllable each. The iteration and prolonged
// sound marks are of no script of their own but belong with them.
bool writtenUnspaced(char32_t c);

// The units of a text as passes are compared: whitespace-separated words, and in Chinese and
// Japanese, which are written without spaces, each Han or kana character with the punctuation after
// it. A unit written after a space starts with one ' ', so joinWords() gives the spacing back.
std::vector<std::string> splitWords(const std::string& text);
// The units as one text: as they were written, without a space at the start.
std::string joinWords(const std::vector<std::string>& words);
// The words of a text: runs of letters and digits in lower case, each Han or kana character one
// word of its own (a Chinese sentence is a few words a second too). "..." and a note sign are none.
std::vector<QString> wordsOf(const std::string& text);
// How many words that is, for the rate of speech.
std::size_t spokenWords(const std::string& text);

// A pass over more than 4 s (16 kHz samples) is judged by its rate of words.
constexpr std::size_t kJudgedWordRateSamples = 4 * 16000;
// Whether a pass over `samples` heard too few words for speech: none, or over more than 4 s fewer
// than one word per 2 s. What a stream is sent is speech, two or three words a second; a few words
// over many seconds are what the model makes of music ("Thank you." over 25 s of it, rated as
// speech with a fair log-probability).
bool tooFewWords(const std::string& text, std::size_t samples);

// The words shown for one stream: each pass's words follow those confirmed; what two passes in a
// row agree on (their common start) is confirmed and never changes again.
class LiveWords {
public:
    // A pass over the open window heard `window`; `closesWindow`: it heard the whole 30-s window,
    // and its words stand for it from now on. Returns the text to show.
    std::string update(std::vector<std::string> window, bool closesWindow);
    const std::vector<std::string>& confirmed() const { return m_confirmed; }

private:
    std::vector<std::string> m_confirmed; // never change again
    std::vector<std::string> m_shown;     // the words shown now
    std::vector<std::string> m_frozen;    // of the 30 s windows before the open one
};

} // namespace lectaro::whisper
