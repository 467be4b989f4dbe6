// Passes over the words so far on openai/whisper-tiny, as a stream that keeps up runs them (every
// half second of a flite question), through the stream's confirmation: a word the final text lacks
// should be shown by one update at most. Two passes in a row that agree on it confirm it, and it
// stays until the final text replaces it.
#include "LiveWords.h"
#include "SpeechSamples.h"
#include "WhisperEngine.h"
#include "WhisperTestSupport.h"
#include "WhisperTokenizer.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using lectaro::whisper::DecodeOptions;
using lectaro::whisper::LiveWords;
using lectaro::whisper::WhisperModel;
using lectaro::whisper::WhisperTokenizer;

class TestLivePasses : public QObject {
    Q_OBJECT

    std::shared_ptr<const WhisperModel> m_model;
    std::optional<WhisperTokenizer> m_tokenizer;
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() {
        QString why;
        const QString folder = whisper_test::modelFolder(QStringLiteral("openai/whisper-tiny"), &why);
        QVERIFY2(!folder.isEmpty(), qPrintable(why));
        m_model = WhisperModel::load(folder.toStdString());
        std::string error;
        m_tokenizer = WhisperTokenizer::load(folder.toStdString(), &error);
        QVERIFY2(m_tokenizer, error.c_str());
        QVERIFY(m_dir.isValid());
    }

    // Tiny hears worse than the base model the service is measured with (none stood there, README):
    // one word of the twelve questions stands for two updates (the final text's "the" heard as
    // "a" by two passes in a row); with greedy passes three did.
    void wrongWordsStandOneUpdate() {
        const QStringList sentences = lectaro::svctest::listenerQuestions();
        QStringList stood;
        for (const QString& voice : {QStringLiteral("slt"), QStringLiteral("rms")})
            for (const QString& sentence : sentences)
                stood << wrongWordsStanding(voice, sentence);
        QVERIFY2(stood.size() <= 1, qPrintable(stood.join(QLatin1Char('\n'))));
    }

private:
    // Each word the final text lacks that two updates in a row show, with the updates.
    QStringList wrongWordsStanding(const QString& voice, const QString& sentence) {
        const QString raw = m_dir.filePath(QStringLiteral("raw.wav"));
        const QString wav = m_dir.filePath(QStringLiteral("16k.wav"));
        if (QProcess::execute(QStringLiteral("flite"), {"-voice", voice, "-t", sentence, "-o", raw}) != 0 ||
            QProcess::execute(QStringLiteral("sox"),
                              {raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav}) != 0)
            return {QStringLiteral("flite or sox failed")};
        const std::vector<int16_t> pcm = whisper_test::readWav(wav);
        if (pcm.size() < 16000)
            return {QStringLiteral("no recording")};
        const auto detokenize = [&](const std::vector<int>& ids) { return m_tokenizer->decode(ids); };

        // The final text as /api/transcribe decodes a recording: 5 beams with the fallback.
        DecodeOptions final;
        final.detokenize = detokenize;
        const QString finalText =
            QString::fromStdString(m_tokenizer->decode(m_model->transcribe(pcm, "en", {}, final).tokens));
        const QStringList finalList = lectaro::svctest::plainWords(finalText);
        const QSet<QString> finalWords(finalList.begin(), finalList.end());

        LiveWords live;
        QStringList shown;
        QStringList stood;
        QSet<QString> wrongBefore;
        QSet<QString> againBefore;
        for (std::size_t end = 8000; end < pcm.size() + 8000; end += 8000) {
            const std::span<const int16_t> heard(pcm.data(), std::min(end, pcm.size()));
            DecodeOptions options = lectaro::whisper::livePassOptions(heard.size());
            options.detokenize = detokenize;
            const auto r = m_model->transcribe(heard, "en", {}, options);
            const QString text =
                QString::fromStdString(live.update(lectaro::whisper::splitWords(m_tokenizer->decode(r.tokens)), false));
            if (!shown.isEmpty() && text == shown.last())
                continue; // the stream sends no update then
            shown << text;
            const QStringList words = lectaro::svctest::plainWords(text);
            const QSet<QString> wrong = QSet<QString>(words.begin(), words.end()) - finalWords;
            // Once for each run of updates that shows it.
            const QSet<QString> again = wrong & wrongBefore;
            for (const QString& word : again - againBefore)
                stood << QStringLiteral("\"%1\" (%2): %3; the final text: %4")
                             .arg(word, voice, shown.join(QStringLiteral(" | ")), finalText);
            wrongBefore = wrong;
            againBefore = again;
        }
        return stood;
    }
};

QTEST_GUILESS_MAIN(TestLivePasses)
#include "test_live_passes.moc"
