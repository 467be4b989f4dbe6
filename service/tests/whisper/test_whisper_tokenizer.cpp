// The tokenizer of the real openai/whisper-tiny, from the hub's cache, against the ids and texts
// the reference tokenizer gives (data/tokenizer_fixture.json, made by the script beside it).
#include "HubCache.h"
#include "LectureTerms.h"
#include "WhisperTokenizer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using lectaro::whisper::HubCache;
using lectaro::whisper::WhisperTokenizer;
namespace fs = std::filesystem;

// Lets a std::vector<int> be a column of a test data table, which the id lists in the encode and
// decode tests are.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// An unreadable or malformed fixture gives an empty object instead of an error, so tests that read
// it check the number of entries before trusting their rows.
QJsonObject fixture() {
    QFile file(QStringLiteral(LECTARO_TEST_SOURCE_DIR "/service/tests/whisper/data/tokenizer_fixture.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

std::vector<int> ids(const QJsonValue& value) {
    std::vector<int> out;
    for (const auto& id : value.toArray())
        out.push_back(id.toInt());
    return out;
}

// Writes the ids separated by spaces for failure messages.
QString show(const std::vector<int>& v) {
    QStringList parts;
    for (int id : v)
        parts << QString::number(id);
    return parts.join(' ');
}

} // namespace

// The same model is loaded twice in initTestCase, once from its own folder and once from a folder
// holding just the older files. Tests with a "source" column run against both loads, so the two
// formats must give the same results; the others use the tokenizer.json load or call the term and
// prompt helpers directly. The tests read these members and leave them unchanged, so their order
// does not matter once initTestCase has passed.
class TestWhisperTokenizer : public QObject {
    Q_OBJECT

    fs::path m_model;
    // Both stay empty until initTestCase fills them. Qt Test skips the test functions when
    // initTestCase fails, so they can dereference these without a check.
    std::optional<WhisperTokenizer> m_fromTokenizerJson;
    std::optional<WhisperTokenizer> m_fromVocabAndMerges;
    // The folder is deleted with the test object, so it outlives every load from it.
    QTemporaryDir m_vocabOnly;

    // Any source other than "tokenizer.json" selects the tokenizer built from the older files, so
    // a mistyped name in a row would not be noticed here.
    const WhisperTokenizer& tokenizer(const QString& source) const {
        return source == QLatin1String("tokenizer.json") ? *m_fromTokenizerJson : *m_fromVocabAndMerges;
    }

    // Declares the columns and adds each matching fixture case twice, once per source. With
    // withText true, the cases whose text is an explicit JSON null are left out.
    void addRows(bool withText) {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::vector<int>>("ids");
        QTest::addColumn<QString>("decoded");
        const QJsonArray cases = fixture().value("cases").toArray();
        // Without this a missing fixture would give a table with no rows instead of a failure.
        QVERIFY(cases.size() >= 20);
        for (const QString& source : {QStringLiteral("tokenizer.json"), QStringLiteral("vocab.json")}) {
            int i = 0;
            for (const auto& value : cases) {
                const QJsonObject c = value.toObject();
                // Counted before the filter, so the number in a row's name is the case's place in
                // the fixture, from 1. If the third case has no text, the rows here go 1, 2, 4.
                ++i;
                if (withText == c.value("text").isNull())
                    continue;
                // The number keeps names apart when two texts share their first 24 characters.
                const QString name = source + " " + QString::number(i) + ": " + c.value("text").toString().left(24);
                QTest::newRow(name.toUtf8().constData())
                    << source << c.value("text").toString() << ids(c.value("ids")) << c.value("decoded").toString();
            }
        }
    }

private Q_SLOTS:
    void initTestCase() {
        // Fetched once for every test by the whisper_tiny fixture; found here without the network.
        std::string error;
        // The result is checked before its folder is used, and the error text becomes the failure
        // message.
        const auto files = HubCache().locate("openai/whisper-tiny", true, &error);
        QVERIFY2(files, error.c_str());
        m_model = files->folder;
        m_fromTokenizerJson = WhisperTokenizer::load(m_model, &error);
        QVERIFY2(m_fromTokenizerJson, error.c_str());
        // The same model without tokenizer.json: the older files instead.
        for (const char* file : {"vocab.json", "merges.txt", "added_tokens.json", "generation_config.json"})
            QVERIFY(QFile::copy(QString::fromStdString((m_model / file).string()),
                                m_vocabOnly.filePath(QLatin1String(file))));
        // Must come after the copies. The folder has no tokenizer.json, so this load can succeed
        // only through the older files.
        m_fromVocabAndMerges = WhisperTokenizer::load(m_vocabOnly.path().toStdString(), &error);
        QVERIFY2(m_fromVocabAndMerges, error.c_str());
    }

    void encodesAsTheReference_data() { addRows(true); }
    void encodesAsTheReference() {
        QFETCH(QString, source);
        QFETCH(QString, text);
        QFETCH(std::vector<int>, ids);
        const std::vector<int> got = tokenizer(source).encode(text.toStdString());
        QVERIFY2(got == ids, qPrintable("got " + show(got) + ", want " + show(ids)));
    }

    void decodesAsTheReference_data() {
        // Runs first because it declares the columns; the rows below must fill them in the same
        // order: source, text, ids, decoded.
        addRows(true);
        // Rows without text: special tokens and timestamps around words, a character cut short.
        const QJsonArray cases = fixture().value("cases").toArray();
        for (const QString& source : {QStringLiteral("tokenizer.json"), QStringLiteral("vocab.json")}) {
            int i = 0;
            for (const auto& value : cases) {
                const QJsonObject c = value.toObject();
                ++i;
                if (!c.value("text").isNull())
                    continue;
                // The text column is filled with an empty string because each row needs a value
                // for every column; the decode test does not fetch it.
                QTest::newRow(qPrintable(source + " ids " + QString::number(i)))
                    << source << QString() << ids(c.value("ids")) << c.value("decoded").toString();
            }
        }
    }
    void decodesAsTheReference() {
        QFETCH(QString, source);
        QFETCH(std::vector<int>, ids);
        QFETCH(QString, decoded);
        const std::string got = tokenizer(source).decode(ids);
        // Not enough alone: the conversion turns invalid bytes into U+FFFD, so a stray byte could
        // pass for a replacement character the reference expects.
        QCOMPARE(QString::fromStdString(got), decoded);
        QCOMPARE(QByteArray::fromStdString(got), decoded.toUtf8()); // byte for byte, so valid UTF-8
    }

    void holdsBackACharacterCutBetweenTokens() {
        // A stream of partial results: the raw bytes end mid-character until the next token comes.
        const WhisperTokenizer& tok = *m_fromTokenizerJson;
        const std::vector<int> all = tok.encode(" 今天我们讨论机器学习");
        const std::string whole = tok.decodeBytes(all);
        std::size_t cutSeen = 0;
        for (std::size_t n = 1; n <= all.size(); ++n) {
            const std::vector<int> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
            const std::string bytes = tok.decodeBytes(prefix);
            // The bytes of the first n tokens must be the start of the whole text's bytes, so a
            // later token only appends and never changes what came before.
            QVERIFY(whole.compare(0, bytes.size(), bytes) == 0);
            const std::string text = tok.decode(prefix);
            // A round trip through QString returns the same bytes only if they were valid UTF-8,
            // so decode must never hand out part of a character.
            QCOMPARE(QString::fromUtf8(text).toUtf8(), QByteArray::fromStdString(text));
            // The same round trip on the raw bytes fails when the prefix ends inside a character,
            // for instance after one or two of the three bytes of a Chinese one.
            if (QString::fromUtf8(bytes).toUtf8() != QByteArray::fromStdString(bytes))
                ++cutSeen;
        }
        // Proves the sample really splits a character between tokens; otherwise the checks in the
        // loop would pass without touching that case.
        QVERIFY(cutSeen > 0);
        QCOMPARE(QString::fromStdString(tok.decode(all)), QStringLiteral(" 今天我们讨论机器学习"));
    }

    void knowsTheSpecialTokens_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("tokenizer.json") << "tokenizer.json";
        QTest::newRow("vocab.json") << "vocab.json";
    }
    void knowsTheSpecialTokens() {
        QFETCH(QString, source);
        const WhisperTokenizer& tok = tokenizer(source);
        const QJsonObject specials = fixture().value("specials").toObject();
        // An empty fixture would skip the loop below, so the count is checked first.
        QVERIFY(specials.size() >= 10);
        for (auto it = specials.begin(); it != specials.end(); ++it) {
            const auto id = tok.specialId(it.key().toStdString());
            QVERIFY2(id, qPrintable(it.key()));
            QCOMPARE(*id, it.value().toInt());
            QVERIFY(tok.isSpecial(*id));
        }
        // An unknown name gives an empty result, not some default id.
        QVERIFY(!tok.specialId("<|xx|>"));
        QCOMPARE(tok.timestampBegin(), std::optional<int>(specials.value("<|0.00|>").toInt()));
        QVERIFY(tok.isTimestamp(specials.value("<|30.00|>").toInt()));
        QVERIFY(!tok.isTimestamp(specials.value("<|notimestamps|>").toInt()));
        QCOMPARE(tok.languages().size(), std::size_t(99));
        QCOMPARE(tok.languages().front(), std::string("en"));
        QCOMPARE(tok.languageId("ru"), std::optional<int>(specials.value("<|ru|>").toInt()));
        QCOMPARE(tok.languageId("uk"), std::optional<int>(specials.value("<|uk|>").toInt()));
        QCOMPARE(tok.languageId("zh"), std::optional<int>(specials.value("<|zh|>").toInt()));
        // "<|transcribe|>" has the same shape as a language token, so finding a special token of
        // that form is not enough to call it a language.
        QVERIFY(!tok.languageId("transcribe"));
        // Ids start at 0 and the last timestamp has the highest one, so the size is that id plus
        // one.
        QCOMPARE(tok.vocabularySize(), specials.value("<|30.00|>").toInt() + 1);
        // A lecture that says "<|en|>" says text, not a control token.
        const std::vector<int> said = tok.encode("<|en|>");
        // As a control token it would be a single id; more than one shows it was split up as
        // ordinary text.
        QVERIFY(said.size() > 1);
        QCOMPARE(tok.decode(said), std::string("<|en|>"));
    }

    void oneTokenizerServesSeveralThreads() {
        // Decoding threads share one tokenizer; each gets the reference's ids.
        std::vector<std::pair<std::string, std::vector<int>>> cases;
        // toArray returns an array of its own, which the loop keeps alive although the object from
        // fixture() is already gone.
        for (const auto& value : fixture().value("cases").toArray()) {
            const QJsonObject c = value.toObject();
            if (!c.value("text").isNull())
                cases.emplace_back(c.value("text").toString().toStdString(), ids(c.value("ids")));
        }
        // Atomic because four threads add to it; each comparison adds 1 when the ids differ and 0
        // when they match.
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The workers only count. A QCOMPARE in here would return from the lambda and not from
            // the test.
            threads.emplace_back([&] {
                for (int round = 0; round < 20; ++round)
                    for (const auto& [text, want] : cases)
                        mismatches += m_fromTokenizerJson->encode(text) != want;
            });
        }
        // The lambdas hold references to locals of this function, so every thread must end before
        // the count is read and those locals go away.
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(mismatches.load(), 0);
    }

    void damagedTokenizerFilesAreAClearError_data() {
        // Names the file that is left out or replaced by the content; message is a part of the
        // error expected from load.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content"); // empty: the file is left out
        QTest::addColumn<QString>("message");
        QTest::newRow("no tokenizer at all") << "vocab.json" << QByteArray() << "has no tokenizer";
        QTest::newRow("vocab.json cut short")
            << "vocab.json" << QByteArray("{\"a\": 1, \"b\"") << "is not a JSON object";
        QTest::newRow("no merges.txt") << "merges.txt" << QByteArray() << "cannot read";
        // Valid copies of vocab.json and merges.txt lie beside this one, so load must report the
        // bad tokenizer.json and not fall back to them.
        QTest::newRow("tokenizer.json of another kind")
            << "tokenizer.json" << QByteArray(R"({"model": {"type": "WordPiece", "vocab": {}}})")
            << "does not describe a BPE tokenizer";
    }
    void damagedTokenizerFilesAreAClearError() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir folder;
        // Copies the good files except the one under test. For "tokenizer.json" neither name
        // matches, so both are copied.
        for (const char* name : {"vocab.json", "merges.txt"}) {
            if (file == QLatin1String(name))
                continue;
            QVERIFY(
                QFile::copy(QString::fromStdString((m_model / name).string()), folder.filePath(QLatin1String(name))));
        }
        if (!content.isEmpty()) {
            // The file closes at the end of this block, which writes out its buffer before load
            // reads it.
            QFile out(folder.filePath(file));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(content);
        } else if (file == QLatin1String("vocab.json")) {
            // With merges.txt gone too the folder is empty, which is what "no tokenizer at all"
            // means. The "no merges.txt" row does not come here and keeps its vocab.json.
            QFile::remove(folder.filePath("merges.txt"));
        }
        std::string error;
        QVERIFY(!WhisperTokenizer::load(folder.path().toStdString(), &error));
        QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
    }

    // The lecture's rare terms as the beam search favours them: long or unusual words and names,
    // ordinary words in lower case whatever a list item's capital made of them.
    void choosesTheLectureTerms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("terms");
        // "Enzymes" and "Ribosomes" open list items, so their capitals are dropped; "Krebs" has
        // its capital inside a phrase and keeps it, and "cycle" is too ordinary to be listed.
        QTest::newRow("list items") << "- Enzymes: catalysts, the Krebs cycle\n- Ribosomes: RNA"
                                    << QStringList{"enzymes", "catalysts", "Krebs", "ribosomes", "RNA"};
        QTest::newRow("names inside sentences")
            << "The Congress of Vienna drew Europe anew. Then came Rome; Paris fell. I'm sure Mr Pitt knew."
            << QStringList{"Congress", "Vienna", "Europe", "Rome", "Pitt"};
        // The first "Newton" could owe its capital to its place, but the second stands inside a
        // sentence, so the term keeps it.
        QTest::newRow("capital at the start, name later")
            << "Newton: a law. As Newton said, mass stays." << QStringList{"Newton"};
        QTest::newRow("first spelling kept")
            << "Photosynthesis here, photosynthesis there" << QStringList{"photosynthesis"};
    }
    void choosesTheLectureTerms() {
        QFETCH(QString, text);
        QFETCH(QStringList, terms);
        // Compares the order as well: terms come in the order the text first uses them.
        QCOMPARE(lectaro::whisper::rareTerms(text), terms);
    }

    // The lecture's newest words for the prompt, cut at a word; text without spaces is cut at a
    // character, never inside one.
    void takesTheNewestWords_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("newest");
        // "cycle and mitosis" takes 17 of the 18 bytes and "cell " would make it 22. The double
        // space and the line break each become one space.
        QTest::newRow("words") << "the cell cycle  and\nmitosis" << 18 << "cycle and mitosis";
        QTest::newRow("all of it") << "one two" << 100 << "one two";
        // The newest word alone is too long, so its last 5 bytes are kept.
        QTest::newRow("a word longer than the room") << "photosynthesis" << 5 << "hesis";
        // "in cells" takes 8 bytes. The 4 left over are not filled with the end of
        // "photosynthesis", since a word is cut only when nothing newer fits.
        QTest::newRow("an older long word is left") << "photosynthesis in cells" << 12 << "in cells";
        // 3 bytes a character: 10 bytes hold three whole ones
        QTest::newRow("chinese") << "细胞分裂有两种方式。" << 10 << "方式。";
        QTest::newRow("nothing") << "   " << 10 << "";
    }
    void takesTheNewestWords() {
        QFETCH(QString, text);
        QFETCH(int, bytes);
        QFETCH(QString, newest);
        QCOMPARE(QString::fromStdString(lectaro::whisper::newestWords(text.toStdString(), bytes)), newest);
    }

    // Text made only of the prompt's words is the prompt written out, in any script.
    void seesThePromptWrittenOut_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<bool>("copied");
        // Matches although the prompt has "the" in lower case and a comma after "cycle": case and
        // punctuation do not count.
        QTest::newRow("shortened") << "The Krebs cycle."
                                   << "Mitochondria: the Krebs cycle, ATP" << true;
        // "makes" is not in the prompt, and one such word is enough to count as heard.
        QTest::newRow("heard") << "The Krebs cycle makes ATP"
                               << "Mitochondria: the Krebs cycle" << false;
        QTest::newRow("chinese copied") << "细胞分裂。"
                                        << "细胞分裂有两种方式" << true;
        // The first two characters are in the prompt but the next two are not, so a shared
        // beginning does not make a copy.
        QTest::newRow("chinese heard") << "细胞死亡。"
                                       << "细胞分裂有两种方式" << false;
        // Punctuation alone has no words, and that must not count as all of its words being in the
        // prompt.
        QTest::newRow("nothing said") << "..."
                                      << "anything" << false;
    }
    void seesThePromptWrittenOut() {
        QFETCH(QString, text);
        QFETCH(QString, prompt);
        QFETCH(bool, copied);
        QCOMPARE(lectaro::whisper::copiedFrom(text.toStdString(), prompt.toStdString()), copied);
    }

    // Each term is favoured inside a sentence and at its start, and an ordinary word in both its
    // numbers ("gametes" also as "gamete"); a name only as written.
    void spellsEachTermInItsForms() {
        const WhisperTokenizer& tok = *m_fromTokenizerJson;
        const std::vector<std::vector<int>> got =
            lectaro::whisper::termTokens(tok, {"gametes", "revolution", "analysis", "Vienna", "DNA"});
        std::vector<std::vector<int>> want;
        // The leading space belongs to the form, as it changes the tokens. "gametes" and
        // "revolution" give four forms each, "analysis" two, as its final s is no plural, and the
        // names one each: 12 in this order.
        for (const char* form : {" gametes", " Gametes", " gamete", " Gamete", " revolution", " Revolution",
                                 " revolutions", " Revolutions", " analysis", " Analysis", " Vienna", " DNA"})
            want.push_back(tok.encode(form));
        QCOMPARE(got, want);
    }
};

// Runs the private slots without a GUI, taking rows from the slot of the same name ending in
// _data. The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestWhisperTokenizer)
#include "test_whisper_tokenizer.moc"
