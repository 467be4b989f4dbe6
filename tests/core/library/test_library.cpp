/*
 * Builds text, PDF and Word files and saved chats, has a library index them into a database, and
 * checks what searches return and which files are refused. Work travels one way: a test writes a
 * file, addFile queues it, a callback brings the outcome back through the event loop, and only
 * then does the test search. Splitting into passages and building the query text are checked
 * directly, with no database. QTest runs init and cleanup around each data row, so each row starts
 * with a new data directory, while the directory for source files is shared by the whole run.
 */
#include "DocxFixture.h"
#include "PdfFixture.h"
#include "support/TempDataDir.h"

#include "core/library/Library.h"
#include "core/library/LibraryIndex.h"
#include "core/library/Passages.h"
#include "core/library/QueryText.h"
#include "core/storage/HistoryDb.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>

using namespace lectaro::library;
using lectaro::storage::HistoryDb;

namespace {

// Turns the match markers into brackets, so a test can expect "[café] for [crème]". Brackets
// already in the text would look the same, so sample texts searched this way must hold none.
QString readable(const QString& marked) {
    QString out = marked;
    out.replace(kMarkStart, QLatin1Char('['));
    out.replace(kMarkEnd, QLatin1Char(']'));
    return out;
}

// WriteOnly empties an existing file first, which lets data rows reuse one name. The file is
// closed when the function returns, so its bytes have left Qt's buffer before the library opens
// it.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A paragraph of filler prose about a numbered topic, about 490 characters.
QString filler(int n) {
    // The length and the full stops are part of the tests: ten of these must give five passages,
    // and three of them on lines of their own make one stretch. The words searched for elsewhere
    // must not appear here, or the searches that expect exactly one hit would find filler too.
    return QStringLiteral("Section %1 goes over the material once more in plain words. The lecturer repeats the "
                          "definitions, works through two short examples on the board and leaves the proofs as "
                          "reading for the week. Students are reminded that the exercises at the end of the "
                          "section are not graded but are the best preparation for the examination, and that "
                          "office hours are held on Thursday afternoons in the usual room. Nothing in this "
                          "paragraph is new; it only restates what came before in a slower way for review.")
        .arg(n);
}

// The reference points into the outcome, so the caller keeps the outcome in a variable while it
// walks the hits.
const std::vector<Hit>& hitsOf(const SearchOutcome& outcome) {
    return outcome.hits;
}

} // namespace

// Fixture for the library tests. Each test makes its own Library as a local, so the library is
// closed before cleanup drops the data directory.
class TestLibrary : public QObject {
    Q_OBJECT

private:
    // Optional so that init can build it anew and cleanup can drop it for each data row;
    // library.db from one row is not there in the next.
    std::optional<lectaro::test::TempDataDir> data;
    // Lives as long as the fixture, so files of earlier tests stay in it. That does no harm
    // because a new index knows none of them.
    QTemporaryDir files;
    // Context object for the addFile callbacks. As a member it outlives the Library objects, which
    // are locals of the tests.
    QObject receiver;

    // Valid only between init and cleanup, while data holds a value.
    QString dbPath() const { return data->filePath("library.db"); }
    QString filePath(const QString& name) const { return files.filePath(name); }

    // Makes addFile look synchronous: the callback stores its outcome in a local, and the wait
    // handles events until that local is filled. After a timeout the caller gets a default
    // FileIndexed and the failure is already recorded.
    FileIndexed addAndWait(Library& library, const QString& path) {
        std::optional<FileIndexed> result;
        library.addFile(path, &receiver, [&](FileIndexed outcome) { result = std::move(outcome); });
        // The QTRY macro leaves its function with a bare return, which would not compile in one
        // that returns FileIndexed, so it sits in a lambda returning void. The two minutes leave
        // room for the largest files.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 120000); }();
        return result.value_or(FileIndexed{});
    }

private Q_SLOTS:
    void init();
    void cleanup();

    // QTest pairs a slot ending in _data with the test of the same name and runs that test once
    // for each row.
    void passagesKeepParagraphsAndSentences_data();
    void passagesKeepParagraphsAndSentences();
    void queryTextIsOnlyQuotedWords_data();
    void queryTextIsOnlyQuotedWords();
    void syntaxAndPunctuationNeverBreakSearch_data();
    void syntaxAndPunctuationNeverBreakSearch();
    void wholeTextFileWithHeadings();
    void plainTextPassagesKeepTheirLine_data();
    void plainTextPassagesKeepTheirLine();
    void pdfPassagesKeepTheirPage();
    void docxPassagesKeepTheirHeading();
    void threeLanguages_data();
    void threeLanguages();
    void chatsFollowTheHistory();
    void indexSurvivesRestartAndResumes();
    void damagedIndexIsRebuilt_data();
    void damagedIndexIsRebuilt();
    void gigabyteTextFile();
    void fiveThousandPagePdf();
    void vanishingFiles();
    void textDecodesLikeTheContextArea_data();
    void textDecodesLikeTheContextArea();
    void malformedWordDocumentsAreRefused_data();
    void malformedWordDocumentsAreRefused();
};

// A failed check here makes QTest skip the test body, so no test runs without a directory for its
// files.
void TestLibrary::init() {
    data.emplace();
    QVERIFY(files.isValid());
}

// Runs after a failed test as well, so a failure does not leave its database to the next row.
void TestLibrary::cleanup() {
    data.reset();
}

void TestLibrary::passagesKeepParagraphsAndSentences_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");

    // Two paragraphs and the blank line between them come to about 980 characters and a third
    // would not fit, so ten paragraphs give 5 passages.
    QStringList paragraphs;
    for (int i = 0; i < 10; ++i)
        paragraphs << filler(i);
    // 490-character paragraphs: two to a passage, never cut.
    QTest::newRow("paragraphs") << paragraphs.join("\n\n") << 5;
    // Thirty of these with their separators come to about 1300 characters: the first passage takes
    // about 23 and the second the remaining 7, which gives the 2 expected below.
    QStringList shortOnes;
    for (int i = 0; i < 30; ++i)
        shortOnes << QStringLiteral("Short paragraph number %1 of the handout.").arg(i);
    // About 42 characters each: gathered, about 23 to a passage.
    QTest::newRow("short paragraphs") << shortOnes.join("\n\n") << 2;
    // One paragraph of 4900 characters: cut between sentences.
    QTest::newRow("one long paragraph") << paragraphs.join(" ") << 5;
    // No space at all: cut at the bound.
    QTest::newRow("no spaces") << QString(5000, QLatin1Char('x')) << 5;
}

// Splits one section and checks the count, the size bound, the place and where passages end. It
// then joins the passages and compares them with the input, both without white space, so a lost,
// repeated or reordered character shows.
void TestLibrary::passagesKeepParagraphsAndSentences() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    const std::vector<Passage> passages = splitPassages({{QStringLiteral("page 3"), text}});
    QCOMPARE(int(passages.size()), expected);
    QString words;
    for (const Passage& passage : passages) {
        QVERIFY2(passage.text.size() <= kPassageMax, qPrintable(QString::number(passage.text.size())));
        QCOMPARE(passage.place, QStringLiteral("page 3"));
        words += passage.text;
        // Text with sentences ends a passage at a sentence's end.
        if (text.contains(QLatin1Char(' ')))
            QVERIFY2(passage.text.endsWith(QLatin1Char('.')), qPrintable(passage.text.right(40)));
    }
    // Nothing is lost but white space.
    QCOMPARE(words.remove(QRegularExpression("\\s")), QString(text).remove(QRegularExpression("\\s")));

    // Passages never span two places.
    const std::vector<Passage> two = splitPassages({{"page 1", "Alpha."}, {"page 2", "Beta."}});
    // Together the two texts have 11 characters and would fit one passage many times over, so only
    // their different places keep them apart.
    QCOMPARE(int(two.size()), 2);
    QCOMPARE(two[1].place, QStringLiteral("page 2"));
}

// The column "all" is the form in which each word is required, with terms simply side by side;
// "any" joins them with OR. Words stand in quotes so that the full-text engine reads them as text
// and not as operators.
void TestLibrary::queryTextIsOnlyQuotedWords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("all");
    QTest::addColumn<QString>("any");
    // The star after the closing quote makes the last word a prefix, so a word still being typed
    // already finds something: "values" would also match a longer word that starts with it.
    QTest::newRow("plain") << "eigen values"
                           << "\"eigen\" \"values\"*"
                           << "\"eigen\" OR \"values\"*";
    // Input without a single letter or digit gives an empty query in both forms, here and in the
    // "star" row.
    QTest::newRow("quote") << "\""
                           << ""
                           << "";
    // An operator name becomes an ordinary quoted word and its bracket is dropped. With one word
    // there is nothing to join, so both forms are equal.
    QTest::newRow("near") << "NEAR("
                          << "\"NEAR\"*"
                          << "\"NEAR\"*";
    QTest::newRow("star") << "*"
                          << ""
                          << "";
    // The colon only separates words, so typed text cannot limit the search to one column.
    QTest::newRow("column filter") << "body:secret"
                                   << "\"body\" \"secret\"*"
                                   << "\"body\" OR \"secret\"*";
    // Two more rules show here. A last word of one letter gets no star, since a prefix that short
    // would match far too much. The "any" form leaves out common words as long as another word
    // remains, so of four words only "b" is left.
    QTest::newRow("operators") << "a AND NOT b"
                               << "\"a\" \"AND\" \"NOT\" \"b\""
                               << "\"b\"";
    // Repeats are found without regard to case and the first spelling is kept. The star goes to
    // the last word that is left, here "rank".
    QTest::newRow("repeated") << "Matrix matrix MATRIX rank"
                              << "\"Matrix\" \"rank\"*"
                              << "\"Matrix\" OR \"rank\"*";
    // A word with "е" is searched in both spellings, because printed Russian often writes "е" for
    // "ё". The brackets keep that OR inside its own term, so the other words are still required.
    // The quotation marks and the question mark vanish.
    QTest::newRow("cyrillic") << "Что такое «матрица»?"
                              << "\"Что\" (\"такое\" OR \"такоё\") \"матрица\"*"
                              << "\"Что\" OR (\"такое\" OR \"такоё\") OR \"матрица\"*";
    // When the input has common words only, the "any" form keeps them, as dropping them would
    // leave an empty query.
    QTest::newRow("common words only") << "what is the"
                                       << "\"what\" \"is\" \"the\"*"
                                       << "\"what\" OR \"is\" OR \"the\"*";
}

// The third argument is true in both calls, which is what puts the star on the last word. The
// strings are compared exactly, spaces and brackets included.
void TestLibrary::queryTextIsOnlyQuotedWords() {
    QFETCH(QString, text);
    QFETCH(QString, all);
    QFETCH(QString, any);
    QCOMPARE(ftsQuery(text, Match::All, true), all);
    QCOMPARE(ftsQuery(text, Match::Any, true), any);
}

// Each row is something a user could type that means something to a query parser, or that holds no
// word at all.
void TestLibrary::syntaxAndPunctuationNeverBreakSearch_data() {
    QTest::addColumn<QString>("query");
    for (const char* q : {"\"",
                          "NEAR(",
                          "*",
                          "NEAR(eigen values, 2)",
                          "-",
                          "eigen OR",
                          "AND",
                          "(",
                          ")",
                          "^eigen",
                          "body:eigen",
                          "{body place}: eigen",
                          "'",
                          "\\",
                          "'; DROP TABLE sources; --",
                          "...",
                          "?!",
                          "\"eigen",
                          "eigen*",
                          "+eigen",
                          "∑∫√",
                          "\xF0\x9F\x98\x80",
                          ""})
        QTest::newRow(q[0] ? q : "empty") << QString::fromUtf8(q);
    // 2000 times "eigen " is 12,000 characters, a test of sheer length.
    QTest::newRow("very long") << QString("eigen ").repeated(2000);
}

// A query may find the one sentence or nothing; either is accepted. What must not happen is a hit
// from elsewhere, or a syntax error reported as a damaged index.
void TestLibrary::syntaxAndPunctuationNeverBreakSearch() {
    QFETCH(QString, query);
    const QString path = filePath("notes.txt");
    QVERIFY(writeFile(path, "Eigenvalues of a symmetric matrix are real.\n"));
    Library library(dbPath());
    QVERIFY(addAndWait(library, path).ok);
    const SearchOutcome outcome = library.searchNow(query, 20);
    QVERIFY(!outcome.damaged);
    for (const Hit& hit : hitsOf(outcome))
        QVERIFY(hit.text.contains("Eigenvalues"));
    // Whatever came before, the index still answers.
    QCOMPARE(int(library.searchNow("symmetric", 20).hits.size()), 1);
}

// A heading and its sentence at the very end of a long file can be found only if the file was
// indexed to its end.
void TestLibrary::wholeTextFileWithHeadings() {
    QString text = "# Introduction\n\nThe course begins with vectors.\n\n";
    for (int i = 0; i < 400; ++i)
        text += filler(i) + "\n\n";
    // Far past the first 50000 characters the context area takes.
    text += "## Spectral theory\n\nThe eigenvalues of a Hermitian operator are real numbers.\n";
    const QString path = filePath("reader.md");
    QVERIFY(writeFile(path, text.toUtf8()));
    Library library(dbPath());
    const FileIndexed indexed = addAndWait(library, path);
    QVERIFY2(indexed.ok, qPrintable(indexed.error));
    QVERIFY(!indexed.truncated);
    // 400 paragraphs of about 490 characters make about 196,000, so a count above 190,000 means
    // that the filler was taken in full.
    QVERIFY(indexed.characters > 190000);

    // Lower case finds "Hermitian", and "eigen" as the last word is a prefix that finds
    // "eigenvalues". The order of the words in the query differs from the text, which does not
    // matter.
    const SearchOutcome outcome = library.searchNow("hermitian eigen", 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    const Hit& hit = outcome.hits.front();
    QCOMPARE(hit.title, QStringLiteral("reader.md"));
    QCOMPARE(hit.place, QStringLiteral("Spectral theory"));
    QCOMPARE(hit.source, SourceKind::File);
    QCOMPARE(hit.kind, PieceKind::Passage);
    QVERIFY2(readable(hit.marked).contains("[eigenvalues] of a [Hermitian]"), qPrintable(readable(hit.marked)));
    // The heading stays with the text under it.
    QCOMPARE(hit.text,
             QStringLiteral("## Spectral theory\n\nThe eigenvalues of a Hermitian operator are real numbers."));

    // The same file again is not read again.
    QVERIFY(addAndWait(library, path).unchanged);
}

// Text without headings is placed by line: each passage is named after the line it starts on.
void TestLibrary::plainTextPassagesKeepTheirLine_data() {
    // Both rows hold the same paragraphs; the second has no blank lines, so the splitter sees no
    // paragraph breaks at all.
    QTest::addColumn<QString>("separator"); // between paragraphs
    QTest::newRow("paragraphs") << QStringLiteral("\n\n");
    QTest::newRow("lines only") << QStringLiteral("\n");
}

void TestLibrary::plainTextPassagesKeepTheirLine() {
    QFETCH(QString, separator);
    // A word found in one paragraph only: "qxaa", "qxba", ...
    auto unique = [](int k) { return QStringLiteral("qx") + QChar(u'a' + k % 26) + QChar(u'a' + k / 26); };
    QStringList paragraphs;
    for (int k = 0; k < 400; ++k)
        paragraphs << QStringLiteral("Paragraph %1 of the transcript, %2 among others,\nwhich a second line "
                                     "follows with more about it.")
                          .arg(k)
                          .arg(unique(k));
    const QString text = paragraphs.join(separator) + QLatin1Char('\n');
    const QString path = filePath("transcript.txt");
    QVERIFY(writeFile(path, text.toUtf8()));
    Library library(dbPath());
    QVERIFY(addAndWait(library, path).ok);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // First, early, middle and last paragraph. For 250 the word is "qxqj": 250 % 26 is 16, the
    // letter q, and 250 / 26 is 9, the letter j. The words are equally long, so none is a prefix
    // of another and each search has one hit.
    for (int k : {0, 7, 250, 399}) {
        const SearchOutcome outcome = library.searchNow(unique(k), 10);
        QCOMPARE(int(outcome.hits.size()), 1);
        const Hit& hit = outcome.hits.front();
        QVERIFY2(hit.place.startsWith(QLatin1String("line ")), qPrintable(hit.place));
        // Skips the five characters of "line ". Text that is no number gives 0, which the range
        // check on the next line rejects before it is used as an index.
        const int line = hit.place.mid(5).toInt();
        QVERIFY(line >= 1 && line <= lines.size());
        // The passage begins with the line it is named after.
        QCOMPARE(hit.text.section(QLatin1Char('\n'), 0, 0), lines[line - 1]);
        // The line number alone could belong to a neighbouring passage; this ties it to the one
        // that holds the word.
        QVERIFY(hit.text.contains(unique(k)));
    }
    QCOMPARE(library.searchNow(unique(0), 1).hits.front().place, QStringLiteral("line 1"));
}

void TestLibrary::pdfPassagesKeepTheirPage() {
    QList<QStringList> pages;
    for (int i = 1; i <= 30; ++i)
        pages << QStringList{QStringLiteral("Lecture reader, page %1.").arg(i), "General remarks on the course."};
    // The list counts from 0 and pages from 1, so index 26 is page 27.
    pages[26] << "The Laplace transform turns convolution into multiplication.";
    // The upper-case extension must still be taken for a PDF, and the title keeps the name as it
    // is on disk.
    const QString path = filePath("Reader.PDF");
    QVERIFY(lectaro::test::writeTextPdf(path, pages));
    Library library(dbPath());
    const FileIndexed indexed = addAndWait(library, path);
    QVERIFY2(indexed.ok, qPrintable(indexed.error));
    // The pages are short enough to share passages, so 30 passages for 30 pages shows that none
    // were merged.
    QCOMPARE(indexed.passages, 30);
    const SearchOutcome outcome = library.searchNow("convolution", 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    QCOMPARE(outcome.hits.front().place, QStringLiteral("page 27"));
    QCOMPARE(outcome.hits.front().title, QStringLiteral("Reader.PDF"));
}

void TestLibrary::docxPassagesKeepTheirHeading() {
    // The sentence is split over two runs of one paragraph, as Word often stores it, and must come
    // out whole. The first run ends in a space, which xml:space="preserve" marks as part of the
    // text.
    const QByteArray body =
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter 9: Stability</w:t></w:r></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">A system is stable when every </w:t></w:r>"
        "<w:r><w:t>pole lies in the left half-plane.</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Exercises</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>Sketch the root locus.</w:t></w:r></w:p>";
    const QString path = filePath("notes.docx");
    QVERIFY(lectaro::test::writeDocx(path, body));
    Library library(dbPath());
    QVERIFY(addAndWait(library, path).ok);
    // "half-plane" is indexed as two words, so the query finds it without the hyphen.
    SearchOutcome outcome = library.searchNow("pole half plane", 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    QCOMPARE(outcome.hits.front().place, QStringLiteral("Chapter 9: Stability"));
    QVERIFY(outcome.hits.front().text.contains("A system is stable when every pole lies in the left half-plane."));
    outcome = library.searchNow("root locus", 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    // The place is the nearest heading above the text, whatever its level; the chapter title is
    // not put in front of it.
    QCOMPARE(outcome.hits.front().place, QStringLiteral("Exercises"));
}

void TestLibrary::threeLanguages_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("marked");
    // Letters match without their accents, while the marked text keeps them. "brûlée" was not
    // asked for and stays unmarked.
    QTest::newRow("english diacritics") << "We met at the café for crème brûlée."
                                        << "cafe creme"
                                        << "[café] for [crème]";
    // Case is ignored for Cyrillic as well as for Latin letters.
    QTest::newRow("russian case") << "Собственные значения симметричной матрицы вещественны."
                                  << "СОБСТВЕННЫЕ значения"
                                  << "[Собственные] [значения]";
    QTest::newRow("russian yo") << "Зелёная ёлка стоит во дворе."
                                << "елка"
                                << "[ёлка]";
    // The query is only the start of the word, yet the whole word is marked.
    QTest::newRow("russian prefix") << "Интеграл Римана определён на отрезке."
                                    << "интегр"
                                    << "[Интеграл]";
    QTest::newRow("ukrainian") << "Їжак сидить на ґанку біля школи в Києві."
                               << "їжак ґанку"
                               << "[Їжак] сидить на [ґанку]";
    // The apostrophe separates words in the text and in the query alike, so both halves match and
    // are marked one by one.
    QTest::newRow("ukrainian apostrophe") << "Матеріал м'який і пам'ять довга."
                                          << "пам'ять"
                                          << "[пам]'[ять]";
}

// Each row writes the same file name, but the database is new, so the text of the row before
// cannot answer.
void TestLibrary::threeLanguages() {
    QFETCH(QString, text);
    QFETCH(QString, query);
    QFETCH(QString, marked);
    const QString path = filePath("text.txt");
    QVERIFY(writeFile(path, text.toUtf8()));
    Library library(dbPath());
    QVERIFY(addAndWait(library, path).ok);
    const SearchOutcome outcome = library.searchNow(query, 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    QVERIFY2(readable(outcome.hits.front().marked).contains(marked), qPrintable(readable(outcome.hits.front().marked)));
    // Words the text does not hold find nothing.
    QVERIFY(library.searchNow("квантовый", 10).hits.empty());
}

// Follows chats from the history into the index in two phases: with a library running and told of
// each change, then with changes made while none was open.
void TestLibrary::chatsFollowTheHistory() {
    HistoryDb history(data->filePath("history.db"));
    const auto first = history.createChatSession(QStringLiteral("Linear algebra, week 3"));
    history.saveChatSession(first.id, "", "", "", {}, {{"What is a determinant?", "A scalar of a square matrix."}},
                            "default", "",
                            std::vector<lectaro::storage::TranscriptPiece>{
                                {"2026-03-02T10:15:04.000000", 4.0, "today we talk about eigenvalues"}});
    const auto second = history.createChatSession(QStringLiteral("History"));
    history.saveChatSession(second.id, "", "", "", {}, {{"Who was Peter the Great?", "A tsar of Russia."}});

    {
        // Given a history, the library takes in the chats already stored without being asked. That
        // happens in the background, so a search before waitIdle could come too early.
        Library library(dbPath(), history);
        library.waitIdle();
        SearchOutcome outcome = library.searchNow("eigenvalues", 10);
        QCOMPARE(int(outcome.hits.size()), 1);
        QCOMPARE(outcome.hits.front().source, SourceKind::Chat);
        QCOMPARE(outcome.hits.front().kind, PieceKind::Transcript);
        QCOMPARE(outcome.hits.front().key, first.id);
        QCOMPARE(outcome.hits.front().title, QStringLiteral("Linear algebra, week 3"));
        // A transcript piece has no page or heading; its place is the time stamp it was saved
        // with.
        QCOMPARE(outcome.hits.front().place, QStringLiteral("2026-03-02T10:15:04.000000"));
        outcome = library.searchNow("determinant", 10);
        QCOMPARE(int(outcome.hits.size()), 1);
        QCOMPARE(outcome.hits.front().kind, PieceKind::Answer);
        // Question and answer are stored as one piece, so a word from either finds both.
        QCOMPARE(outcome.hits.front().text,
                 QStringLiteral("Q: What is a determinant?\nA: A scalar of a square matrix."));

        // Saved again: the index holds the chat as it is now.
        history.saveChatSession(first.id, "", "", "", {}, {{"What is a trace?", "The sum of the diagonal."}});
        // The order matters: save first, then name the changed chat, then wait. The call passes
        // only the id, so the text has to come from the history.
        library.chatChanged(first.id);
        library.waitIdle();
        QVERIFY(library.searchNow("determinant", 10).hits.empty());
        QCOMPARE(int(library.searchNow("diagonal", 10).hits.size()), 1);

        // Deleted: it leaves the index.
        history.deleteChatSession(second.id);
        // The same call serves a deletion: the id is no longer in the history, so its pieces go.
        library.chatChanged(second.id);
        library.waitIdle();
        QVERIFY(library.searchNow("tsar", 10).hits.empty());
    }

    // Changes made while no library watched are caught up at the next start.
    const auto third = history.createChatSession(QStringLiteral("Physics"));
    history.saveChatSession(third.id, "", "", "", {}, {{"What is entropy?", "A measure of disorder."}});
    history.deleteChatSession(first.id);
    // No chatChanged call was made for these two changes, so the new library has to find them by
    // itself at start-up.
    Library library(dbPath(), history);
    library.waitIdle();
    QCOMPARE(int(library.searchNow("entropy", 10).hits.size()), 1);
    // "diagonal" was in the first chat, which was indexed by the earlier library and deleted after
    // that library closed.
    QVERIFY(library.searchNow("diagonal", 10).hits.empty());
}

// The library in the first block must close before the index is opened directly, and that index
// before the last library starts, so the three use the database one after another.
void TestLibrary::indexSurvivesRestartAndResumes() {
    const QString kept = filePath("kept.txt");
    const QString interrupted = filePath("interrupted.txt");
    QVERIFY(writeFile(kept, "Maxwell's equations unify electricity and magnetism.\n"));
    QVERIFY(writeFile(interrupted, "The Navier-Stokes equations describe viscous flow.\n"));
    {
        Library library(dbPath());
        QVERIFY(addAndWait(library, kept).ok);
    }
    {
        // A run that stops while a file is being read leaves it marked as unfinished.
        LibraryIndex index;
        QVERIFY(index.openWriter(dbPath()));
        // The flag is set before the work starts, which makes the interruption certain and not a
        // matter of timing.
        const std::atomic<bool> stop{true};
        QVERIFY(!index.indexFile(interrupted, &stop).ok);
        // The unfinished file is listed under its canonical path, so the expected path must be
        // resolved too in case the temporary directory is reached through a link.
        QCOMPARE(index.filesToIndex(), QStringList{QFileInfo(interrupted).canonicalFilePath()});
    }
    // Lecture text is for its owner only.
    QCOMPARE(QFile::permissions(dbPath()) &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    Library library(dbPath());
    library.waitIdle();
    QCOMPARE(int(library.searchNow("magnetism", 10).hits.size()), 1);
    // interrupted.txt was not added again, so finding it shows that the restart finished the work
    // left over.
    QCOMPARE(int(library.searchNow("viscous", 10).hits.size()), 1);
    // An interrupted run must not be mistaken for damage, which would throw away the finished
    // files as well.
    QVERIFY(!library.wasRebuilt());
}

void TestLibrary::damagedIndexIsRebuilt_data() {
    QTest::addColumn<bool>("garbage");
    QTest::newRow("not a database") << true;
    QTest::newRow("pages overwritten") << false;
}

// Covers a file that is no database at all and one that still looks like a database at its start.
// In both cases the damage must be noticed at start-up, without a search.
void TestLibrary::damagedIndexIsRebuilt() {
    QFETCH(bool, garbage);
    const QString path = filePath("course.txt");
    QString text;
    for (int i = 0; i < 200; ++i)
        text += filler(i) + "\n\n";
    text += "Bernoulli's principle relates pressure and speed.\n";
    QVERIFY(writeFile(path, text.toUtf8()));
    if (garbage) {
        // 27 bytes 400 times over make 10,800, so the file is neither empty nor tiny.
        QVERIFY(writeFile(dbPath(), QByteArray("this is no database at all ").repeated(400)));
    } else {
        {
            Library library(dbPath());
            QVERIFY(addAndWait(library, path).ok);
        }
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Makes sure that there is enough beyond the first 8192 bytes to overwrite; on a smaller
        // file the loop would do little or nothing.
        QVERIFY(file.size() > 64 * 1024);
        // Everything past the first pages (the schema) becomes noise.
        for (qint64 at = 8192; at < file.size(); at += 4096) {
            file.seek(at);
            file.write(QByteArray(4096, '\x5a'));
        }
    }
    Library library(dbPath());
    library.waitIdle();
    QVERIFY(library.wasRebuilt());
    // The old file is set aside under a new name and not deleted.
    QVERIFY(QFileInfo::exists(dbPath() + ".damaged"));
    // The file is added again here because in the first row it had not been indexed before.
    QVERIFY(addAndWait(library, path).ok);
    const SearchOutcome outcome = library.searchNow("Bernoulli", 10);
    QVERIFY(!outcome.damaged);
    QCOMPARE(int(outcome.hits.size()), 1);
}

void TestLibrary::gigabyteTextFile() {
    const QString path = filePath("huge.txt");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray start;
        for (int i = 0; i < 50; ++i)
            start += filler(i).toUtf8() + "\n\n";
        start += "The axolotl keeps its larval features for life.\n\n";
        file.write(start);
        // The rest is a hole of a gigabyte: no disk is used, but every byte reads as zero.
        QVERIFY(file.resize(1024LL * 1024 * 1024));
        // The sentence has 42 bytes and starts 64 before the end, so it lies inside the file and
        // leaves its size as it was.
        file.seek(file.size() - 64);
        file.write("The quetzal is the last word of the file.\n");
    }
    Library library(dbPath());
    const FileIndexed indexed = addAndWait(library, path);
    QVERIFY2(indexed.ok, qPrintable(indexed.error));
    // Reaching the limit is no error: the outcome is ok and the flag tells that only the beginning
    // was indexed.
    QVERIFY(indexed.truncated);
    QVERIFY(indexed.characters <= kMaxTextPerFile);
    QCOMPARE(int(library.searchNow("axolotl", 10).hits.size()), 1);
    // Past 50 MB nothing is read.
    QVERIFY(library.searchNow("quetzal", 10).hits.empty());
}

void TestLibrary::fiveThousandPagePdf() {
    QList<QStringList> pages;
    for (int i = 1; i <= 5000; ++i)
        pages << QStringList{QStringLiteral("Page %1 of the long reader.").arg(i)};
    // Index 4320 is page 4321. A page counter that slipped anywhere on the way would show in the
    // place.
    pages[4320] << "The quokka lives on Rottnest Island.";
    const QString path = filePath("long.pdf");
    QVERIFY(lectaro::test::writeTextPdf(path, pages));
    Library library(dbPath());
    const FileIndexed indexed = addAndWait(library, path);
    QVERIFY2(indexed.ok, qPrintable(indexed.error));
    QCOMPARE(indexed.passages, 5000);
    const SearchOutcome outcome = library.searchNow("quokka", 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    QCOMPARE(outcome.hits.front().place, QStringLiteral("page 4321"));
}

// One library goes through all the bad inputs in turn, and the last search shows that its worker
// survived them.
void TestLibrary::vanishingFiles() {
    Library library(dbPath());
    // Gone before the worker reaches it: a clear message naming the file.
    const QString gone = filePath("gone.txt");
    QVERIFY(writeFile(gone, "text"));
    QFile::remove(gone);
    FileIndexed indexed = addAndWait(library, gone);
    QVERIFY(!indexed.ok);
    QCOMPARE(indexed.error, QStringLiteral("gone.txt no longer exists"));

    // Removed while it is being read: the read finishes or fails cleanly, and the library goes on.
    const QString going = filePath("going.txt");
    // 20,000 paragraphs make almost 10 MB, so that reading takes long enough for the removal to
    // fall into it.
    QByteArray big;
    for (int i = 0; i < 20000; ++i)
        big += filler(i).toUtf8() + "\n\n";
    QVERIFY(writeFile(going, big));
    std::optional<FileIndexed> result;
    // addAndWait would return only after the read, so the file is queued directly and removed
    // while the outcome is still open.
    library.addFile(going, &receiver, [&](FileIndexed outcome) { result = std::move(outcome); });
    QVERIFY(QFile::remove(going));
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 120000);
    // How far the worker had come is a matter of timing, so success and failure both pass; a
    // failure without a message does not.
    QVERIFY(result->ok || !result->error.isEmpty());

    // A pipe would hold the worker for ever: refused at once.
    const QString pipe = filePath("pipe.txt");
    // Opening a pipe for reading blocks until a writer comes, and here none does, so the kind of
    // file has to be checked before it is opened.
    QVERIFY(mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    indexed = addAndWait(library, pipe);
    QVERIFY(!indexed.ok);
    QCOMPARE(indexed.error, QStringLiteral("pipe.txt is not a regular file"));

    // A folder is refused.
    indexed = addAndWait(library, files.path());
    QVERIFY(!indexed.ok);
    // Only the end is compared, because the name of the temporary folder differs from run to run.
    QVERIFY(indexed.error.endsWith("is a folder"));

    const QString after = filePath("after.txt");
    QVERIFY(writeFile(after, "Still working: the pendulum swings."));
    QVERIFY(addAndWait(library, after).ok);
    QCOMPARE(int(library.searchNow("pendulum", 10).hits.size()), 1);
}

// The library reads text as "Load" does: a lone CR ends a line as LF does.
void TestLibrary::textDecodesLikeTheContextArea_data() {
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("LF") << QByteArray("\n");
    QTest::newRow("CR LF") << QByteArray("\r\n");
    QTest::newRow("CR") << QByteArray("\r");
}

// The rows differ only in the line end and must give the same passages and line numbers. If CR LF
// counted as two ends, the last passage would be named after a line far beyond 40.
void TestLibrary::textDecodesLikeTheContextArea() {
    QFETCH(QByteArray, lineEnd);
    QByteArray bytes;
    for (int i = 0; i < 40; ++i)
        bytes += filler(i).toUtf8() + lineEnd;
    bytes += "The capybara is the largest rodent." + lineEnd;
    const QString path = filePath("decoded.txt");
    QVERIFY(writeFile(path, bytes));
    Library library(dbPath());
    const FileIndexed indexed = addAndWait(library, path);
    QVERIFY2(indexed.ok, qPrintable(indexed.error));
    const SearchOutcome outcome = library.searchNow("capybara", 10);
    QCOMPARE(int(outcome.hits.size()), 1);
    const Hit& hit = outcome.hits.front();
    QVERIFY(!hit.text.contains(QLatin1Char('\r')));
    // Stretches of three 490-character lines: lines 1, 4, ... 40.
    QCOMPARE(hit.place, QStringLiteral("line 40"));
    QVERIFY(hit.text.startsWith(filler(39) + QLatin1Char('\n')));
}

// A Word document the reader cannot take whole is refused with the reason, never indexed in part,
// and the library goes on.
void TestLibrary::malformedWordDocumentsAreRefused_data() {
    // The kind selects how the document is built and also names the file; errorPart is a piece of
    // the expected message.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("errorPart");
    QTest::newRow("XML that ends early") << QStringLiteral("short") << QStringLiteral("ends too early");
    QTest::newRow("decompression bomb: one huge text run")
        << QStringLiteral("bomb") << QStringLiteral("single piece larger than 8 MB");
    QTest::newRow("paragraphs nested 5000 deep") << QStringLiteral("nested") << QStringLiteral("nested more than");
}

void TestLibrary::malformedWordDocumentsAreRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, errorPart);
    const QString path = filePath(kind + ".docx");
    if (kind == QLatin1String("short")) {
        // The cut removes only the end of the XML. "okapi" stands in a first paragraph that is
        // complete, so a reader that kept what it had so far would be caught by the search below.
        QVERIFY(lectaro::test::writeZip(
            path,
            {{QStringLiteral("word/document.xml"),
              lectaro::test::documentXml("<w:p><w:r><w:t>okapi</w:t></w:r></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>")
                  .chopped(30)}}));
    } else if (kind == QLatin1String("nested")) {
        // Every paragraph is closed again, so the depth is the only thing to object to.
        QVERIFY(lectaro::test::writeDocx(path, QByteArray("<w:p>").repeated(5000) + "<w:r><w:t>okapi</w:t></w:r>" +
                                                   QByteArray("</w:p>").repeated(5000)));
    } else {
        // 64 MB of text in one run, eight times the limit named in the expected message.
        QVERIFY(lectaro::test::writeInflatingDocx(path, 64 * 1024 * 1024, "okapi "));
        // Shows that the document is small on disk, so its file size gives no hint of what it
        // unpacks to.
        QVERIFY(QFileInfo(path).size() < 1024 * 1024);
    }
    Library library(dbPath());
    const FileIndexed indexed = addAndWait(library, path);
    QVERIFY(!indexed.ok);
    QVERIFY2(indexed.error.contains(errorPart), qPrintable(indexed.error));
    // The word is in each of the three documents, so no hit means that nothing was kept from the
    // refused one.
    QVERIFY(library.searchNow("okapi", 10).hits.empty());

    const QString after = filePath("after.txt");
    QVERIFY(writeFile(after, "Still working: the pendulum swings."));
    QVERIFY(addAndWait(library, after).ok);
}

// Creates a core application without a display. The tests need one, because the outcomes of
// addFile arrive through its event loop.
QTEST_GUILESS_MAIN(TestLibrary)
#include "test_library.moc"
