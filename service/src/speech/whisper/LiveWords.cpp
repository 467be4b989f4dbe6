#include "LiveWords.h"

#include <QChar>
#include <QList>
#include <QString>

namespace lectaro::whisper {

bool writtenUnspaced(char32_t c) {
    if (c == 0x3005 || c == 0x3006 || c == 0x3007 || c == 0x30FC)
        return true;
    const QChar::Script script = QChar::script(c);
    return script == QChar::Script_Han || script == QChar::Script_Hiragana || script == QChar::Script_Katakana;
}

namespace {

std::string utf8(const std::u32string& text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

} // namespace

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::u32string word;
    bool unspaced = false; // the word holds a Han or kana character
    bool spaceBefore = false;
    const auto flush = [&] {
        if (!word.empty())
            words.push_back(utf8(word));
        word.clear();
        unspaced = false;
    };
    for (const char32_t c : QString::fromStdString(text).toUcs4()) {
        if (QChar::isSpace(c)) {
            flush();
            spaceBefore = true;
            continue;
        }
        const bool cjk = writtenUnspaced(c);
        // Each character its own unit, with the punctuation after it; a Latin word straight after
        // one is a unit too.
        if (!word.empty() && (cjk || (unspaced && QChar::isLetterOrNumber(c))))
            flush();
        if (word.empty() && spaceBefore && !words.empty())
            word += U' ';
        spaceBefore = false;
        word += c;
        unspaced = unspaced || cjk;
    }
    flush();
    return words;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words)
        out += word;
    if (!out.empty() && out.front() == ' ')
        out.erase(0, 1);
    return out;
}

std::vector<QString> wordsOf(const std::string& text) {
    std::vector<QString> words;
    QString word;
    for (const char32_t c : QString::fromStdString(text).toUcs4()) {
        const bool unspaced = writtenUnspaced(c);
        if (QChar::isLetterOrNumber(c) && !unspaced) {
            word += QString::fromUcs4(&c, 1).toLower();
            continue;
        }
        if (!word.isEmpty()) {
            words.push_back(word);
            word.clear();
        }
        if (unspaced)
            words.push_back(QString::fromUcs4(&c, 1));
    }
    if (!word.isEmpty())
        words.push_back(word);
    return words;
}

std::size_t spokenWords(const std::string& text) {
    return wordsOf(text).size();
}

bool tooFewWords(const std::string& text, std::size_t samples) {
    constexpr std::size_t kSamplesPerWordAtLeast = 2 * 16000;
    const std::size_t words = spokenWords(text);
    return words == 0 || (samples > kJudgedWordRateSamples && words * kSamplesPerWordAtLeast < samples);
}

DecodeOptions livePassOptions(std::size_t samples) {
    DecodeOptions options;
    options.beamSize = 2;
    options.temperatureFallback = false;
    options.shortClipEncoder = true;
    options.maxTokens = 16 + static_cast<int>(samples / 16000) * 8;
    return options;
}

std::string LiveWords::update(std::vector<std::string> window, bool closesWindow) {
    // A new window's first word follows the last one's after a space, unless it is written unspaced.
    if (!m_frozen.empty() && !window.empty() && window.front().front() != ' ' &&
        !writtenUnspaced(QString::fromStdString(window.front()).toUcs4().value(0)))
        window.front().insert(0, 1, ' ');
    std::vector<std::string> heard = m_frozen;
    heard.insert(heard.end(), std::make_move_iterator(window.begin()), std::make_move_iterator(window.end()));
    // The confirmed words stay as they are; the pass's own follow them.
    std::vector<std::string> words = m_confirmed;
    if (heard.size() > words.size())
        words.insert(words.end(), heard.begin() + static_cast<long>(words.size()), heard.end());
    // What this pass and the one before agree on is confirmed.
    std::size_t agreed = m_confirmed.size();
    while (agreed < words.size() && agreed < m_shown.size() && words[agreed] == m_shown[agreed])
        ++agreed;
    m_confirmed.assign(words.begin(), words.begin() + static_cast<long>(agreed));
    if (closesWindow) {
        // That pass heard the whole window: its words stand for it from now on.
        m_confirmed = words;
        m_frozen = words;
    }
    m_shown = std::move(words);
    return joinWords(m_shown);
}

} // namespace lectaro::whisper
