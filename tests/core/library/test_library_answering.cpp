/*
 * Runs the answering pipeline against a local HTTP server and checks what a library of indexed
 * files changes in the request it sends. Typically a test writes a text file, indexes it through
 * libraryWith, loads the same file as the context and puts a question through ask, which returns
 * the recorded body; contextOf then cuts the context out of it. What the user would see is read
 * from QuietView. One test calls composeRetrievedContext directly, with passages made by hand. The
 * server and the data folder are created by init, so options and libraryWith work only after it
 * has run.
 */
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include "core/answering/Pipeline.h"
#include "core/answering/Presets.h"
#include "core/answering/Retrieval.h"
#include "core/chats/ContextFile.h"
#include "core/library/Library.h"
#include "core/library/LibraryPassages.h"
#include "core/util/Json.h"
#include "core/util/Text.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace lectaro::answering;
using lectaro::library::Library;
using lectaro::library::LibraryPassages;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;

namespace {

// Only what the requests need; every other call of the pipeline is ignored.
class QuietView : public PipelineView {
public:
    // Set by the test before it asks: the pipeline gets the context by calling readContext, so a
    // later change counts for the next question.
    QString context;
    QStringList answers;
    void setStatus(const QString&, std::optional<StatusColour>) override {}
    void typeTranscript(const QString&) override {}
    void clearTranscript() override {}
    void appendQa(const QString&, const QString&) override {}
    void startThinking() override {}
    void stopThinking() override {}
    void showAnswer(const QString& answer) override { answers << answer; }
    QStringList errors, standIns;
    void showError(const QString& message) override { errors << message; }
    void showAnswerStandIn(const QString& text) override { standIns << text; }
    void saveQaHistory(const QString&, const QString&, const QString&, const QString&) override {}
    void addPair(const QString&, const QString&, const std::optional<AnswerLatency>&) override {}
    void scheduleAutosave() override {}
    void flashWindow() override {}
    QString readContext() override { return context; }
    // The part of the context that the user added after the loaded file. A test that sets it must
    // also end the context with the same text, as the two are read separately.
    QString notes;
    QString readContextNotes() override { return notes; }
    void forceSubmit() override {}
    void setListenerPaused(bool) override {}
    void showPauseButton(bool) override {}
};

// A course reader of 60 topics; topic k holds one fact about the quantity "fluxk".
QString courseReader() {
    // A topic takes about 320 characters, so the whole text has over 19,000 and topic 50 starts
    // near 16,000.
    QString text;
    for (int k = 1; k <= 60; ++k) {
        text += QStringLiteral("## Topic %1\n\n").arg(k);
        // The same words in each topic, so that only the heading and the "fluxk" sentence can tell
        // one topic from another in a search.
        text += QStringLiteral("This topic continues the course with general remarks that every topic shares: the "
                               "lecturer reviews the previous week, sets the reading and explains the exercises. "
                               "Students should keep notes and bring questions to the tutorial.\n\n");
        // The first arg fills %1 and the second %2: topic 50 reads "flux50 is 1850 units", as 50 *
        // 37 = 1850. The tests below quote these products.
        text += QStringLiteral("The measured value of flux%1 is %2 units at room temperature, as the lab found.\n\n")
                    .arg(k)
                    .arg(k * 37);
    }
    return text;
}

} // namespace

class TestLibraryAnswering : public QObject {
    Q_OBJECT

private:
    // Optional, so that init can build a new folder for each test and cleanup can drop it; the
    // library database lies in it. The text files are in a separate folder that lasts as long as
    // the test object.
    std::optional<lectaro::test::TempDataDir> data;
    QTemporaryDir files;
    std::unique_ptr<RecordingHttpServer> server;
    // The server's handler looks at this at each request, so a test can change the service's
    // behaviour between two questions.
    QByteArray askStatus = "200";

    // Two pipelines built from this differ in nothing but what the test sets on them afterwards,
    // which is what makes their request bodies comparable.
    Pipeline::Options options() {
        Pipeline::Options o;
        o.username = "ann";
        o.language = "en";
        o.service = lectaro::client::ServiceClient(server->url()).withToken("tok");
        return o;
    }
    // Returns once the file has been indexed, so a question asked right afterwards can already
    // find its passages. The outcome arrives through a callback, and the wait keeps the event loop
    // running for up to 60 seconds until it does.
    std::shared_ptr<Library> libraryWith(const QString& path) {
        auto library = std::make_shared<Library>(data->filePath("library.db"));
        std::optional<lectaro::library::FileIndexed> result;
        QObject receiver;
        library->addFile(path, &receiver, [&](lectaro::library::FileIndexed outcome) { result = outcome; });
        // The check macros leave their function with a plain return, which a function with a
        // result does not allow; the lambda gives them a void one. A failure is recorded, but ends
        // only the lambda.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000); }();
        return library;
    }
    // The body of the one /api/ask request a question sends.
    QByteArray ask(Pipeline& pipeline, const QString& question) {
        // Taken before the question goes out: counted afterwards, a fast request could already be
        // included and the wait would be for one more that never comes.
        const int before = server->requestCount();
        pipeline.handleTranscript(question, true);
        [&] { QVERIFY(server->waitForRequests(before + 1, 20000)); }();
        // The pipeline is idle again before the body is read, so successive calls of ask do not
        // overlap and the last recorded request belongs to this question.
        [&] { QVERIFY(pipeline.waitForWorkers(std::chrono::seconds(20))); }();
        return server->requests().back().body;
    }
    static QString contextOf(const QByteArray& body) {
        // The context travels in the last message of the list, between two marker lines.
        const QString user = (*Json::parse(body))[u"messages"].array().back()[u"content"].toString();
        const qsizetype from = user.indexOf("---BEGIN CONTEXT---\n");
        if (from < 0)
            return {};
        // The opening marker with its line break is 20 characters long. Found at 100, it puts the
        // start of the context at 120, and the length runs up to the line break before the closing
        // marker, which is left out.
        return user.mid(from + 20, user.indexOf("\n---END CONTEXT---") - from - 20);
    }
    QString writeReader(const QString& name, const QString& text) {
        const QString path = files.filePath(name);
        QFile file(path);
        [&] { QVERIFY(file.open(QIODevice::WriteOnly)); }();
        // The file is closed when the function returns, which writes out what is still buffered,
        // so the caller can read the path at once. Opening for writing empties an older file, so
        // tests may reuse a name.
        file.write(text.toUtf8());
        return path;
    }

private Q_SLOTS:
    void init();
    void cleanup();
    void requestUnchangedWhenEverythingFits();
    void longFileSendsBestPassagesInOrder();
    void retrievalSwitchedOff();
    void notesAfterTheFileGoWithItsPassages();
    void composedContextFitsAndKeepsOrder();
    void modelLessAnswerShowsPassages();
};

void TestLibraryAnswering::init() {
    data.emplace();
    server = std::make_unique<RecordingHttpServer>();
    askStatus = "200";
    // The handler captures this object and reads askStatus when a request arrives, not when it is
    // installed.
    server->setHandler([this](const RecordingHttpServer::Request& request) {
        if (askStatus == "503")
            return RecordingHttpServer::Response::json(
                R"({"detail": "No language model is configured: set \"upstream_url\" (and \"upstream_api_key\") in the service's configuration"})",
                503);
        return RecordingHttpServer::Response::json(
            R"({"choices": [{"message": {"role": "assistant", "content": "An answer."}}]})");
        (void)request;
    });
}

void TestLibraryAnswering::cleanup() {
    // Each test's pipelines have waited for their workers as they went; the service may go.
    server.reset();
    data.reset();
}

void TestLibraryAnswering::requestUnchangedWhenEverythingFits() {
    // A short file (well under 8000 characters), in the library and in the context area.
    QString text;
    for (int k = 1; k <= 5; ++k)
        text += QStringLiteral("## Topic %1\n\nThe measured value of flux%1 is %2 units.\n\n").arg(k).arg(k * 37);
    const QString path = writeReader("short.txt", text);
    auto library = libraryWith(path);
    const lectaro::chats::Extracted loaded = lectaro::chats::loadContextFile(path);
    QVERIFY(loaded.ok);

    QuietView plainView, libraryView;
    // Both views hold the same text, so the passage source is the only difference between the two
    // pipelines.
    plainView.context = libraryView.context = loaded.text;
    Pipeline plain(plainView, options());
    Pipeline withLibrary(libraryView, options());
    withLibrary.setPassageSource(std::make_shared<LibraryPassages>(library));
    const QByteArray expected = ask(plain, "What is the value of flux3?");
    const QByteArray actual = ask(withLibrary, "What is the value of flux3?");
    // Compared byte for byte: with a context that fits, a library must not alter even the layout
    // of the request.
    QCOMPARE(actual, expected);
    // Equal bodies alone would also pass if both had lost the context; 3 * 37 = 111 shows that the
    // file's text is really there.
    QVERIFY(contextOf(actual).contains("flux3 is 111 units"));
}

void TestLibraryAnswering::longFileSendsBestPassagesInOrder() {
    const QString path = writeReader("reader.txt", courseReader());
    auto library = libraryWith(path);
    const lectaro::chats::Extracted loaded = lectaro::chats::loadContextFile(path);
    QVERIFY(loaded.ok);
    // Today the request carries only the opening: topic 50 is far beyond it.
    QVERIFY(!cleanContext(loaded.text).contains("flux50"));

    QuietView view;
    view.context = loaded.text;
    Pipeline pipeline(view, options());
    pipeline.setPassageSource(std::make_shared<LibraryPassages>(library));
    // The transcript before the question names a second topic.
    pipeline.handleTranscript("Earlier we looked at flux12.", false);
    const QString context = contextOf(ask(pipeline, "What is the measured value of flux50?"));
    QVERIFY2(context.contains("[reader.txt, Topic 50]\n"), qPrintable(context.left(400)));
    QVERIFY(context.contains("The measured value of flux50 is 1850 units"));
    // The question names flux50 only, so topic 12 can be chosen only because the earlier
    // transcript takes part in the search.
    QVERIFY(context.contains("flux12 is 444 units"));
    QVERIFY(lectaro::util::codePointCount(context) <= CONTEXT_LIMIT);
    // Document order: topic 12 before topic 50, whatever their rank.
    QVERIFY(context.indexOf("[reader.txt, Topic 12]") < context.indexOf("[reader.txt, Topic 50]"));
}

// What the user typed after a long loaded file (and a capture note) goes with the file's passages.
void TestLibraryAnswering::notesAfterTheFileGoWithItsPassages() {
    const QString path = writeReader("reader.txt", courseReader());
    auto library = libraryWith(path);
    const lectaro::chats::Extracted loaded = lectaro::chats::loadContextFile(path);
    QVERIFY(loaded.ok);
    QuietView view;
    view.notes = QStringLiteral("\nMy note: the tutor says flux50 was measured again.\n[Screenshot captured: Slides]");
    // The notes follow the loaded text directly, without a separator; their own leading line break
    // divides the two.
    view.context = loaded.text + view.notes;
    Pipeline pipeline(view, options());
    pipeline.setPassageSource(std::make_shared<LibraryPassages>(library));
    const QString context = contextOf(ask(pipeline, "What is the measured value of flux50?"));
    QVERIFY2(context.contains("[reader.txt, Topic 50]\n"), qPrintable(context.left(400)));
    // The notes come last under a heading of their own, with the leading line break gone.
    QVERIFY2(context.endsWith("\n\n[Notes]\nMy note: the tutor says flux50 was measured again.\n[Screenshot "
                              "captured: Slides]"),
             qPrintable(context.right(400)));
    QVERIFY(lectaro::util::codePointCount(context) <= CONTEXT_LIMIT);

    // Notes longer than their share keep their newest part, and the passages still fit.
    view.notes = QStringLiteral("oldest ") + QString(5000, QLatin1Char('n')) + QStringLiteral(" newest");
    view.context = loaded.text + view.notes;
    const QString longer = contextOf(ask(pipeline, "What is the measured value of flux50?"));
    QVERIFY(longer.contains("[reader.txt, Topic 50]\n"));
    // Of the 5014 characters the end survives and the beginning is dropped, so the cut is made at
    // the front.
    QVERIFY(longer.endsWith(" newest"));
    QVERIFY(!longer.contains("oldest"));
    QVERIFY(lectaro::util::codePointCount(longer) <= CONTEXT_LIMIT);
}

void TestLibraryAnswering::retrievalSwitchedOff() {
    const QString path = writeReader("reader.txt", courseReader());
    auto library = libraryWith(path);
    const QString text = lectaro::chats::loadContextFile(path).text;
    QuietView plainView, offView;
    plainView.context = offView.context = text;
    Pipeline plain(plainView, options());
    Pipeline off(offView, options());
    off.setPassageSource(std::make_shared<LibraryPassages>(library));
    // The source stays set; the switch alone must bring back the request of a pipeline that has
    // none.
    off.setRetrieval(false);
    // The two calls may run in either order, which does no harm since each waits for its own
    // pipeline to finish.
    QCOMPARE(ask(off, "What is flux50?"), ask(plain, "What is flux50?"));
}

void TestLibraryAnswering::composedContextFitsAndKeepsOrder() {
    std::vector<SourcedPassage> ranked;
    // The list is in rank order while the last field holds the place in the document, here the
    // exact reverse: the best passage is page 20 and belongs at the end. Each passage repeats a
    // letter of its own, from 'a' for page 20 to 't' for page 1.
    for (int i = 0; i < 20; ++i)
        ranked.push_back({"book.pdf", QStringLiteral("page %1").arg(20 - i), QString(900, QChar('a' + i)), 20 - i});
    ranked.push_back({"book.pdf", "", "tiny", 0});
    const QString context = composeRetrievedContext(ranked, CONTEXT_LIMIT);
    // A passage takes a heading of 19 characters, a line break and 900 letters, 920 in all, with 2
    // more between neighbours. Eight make 8 * 920 + 7 * 2 = 7374 and a ninth would make 8296,
    // whereas the tiny one adds only 17.
    QVERIFY(lectaro::util::codePointCount(context) <= CONTEXT_LIMIT);
    // Best first: pages 20 down to 13 fit (8 of about 915 characters), then the tiny one still does.
    QVERIFY(context.startsWith("[book.pdf]\ntiny\n\n[book.pdf, page 13]\n"));
    QVERIFY(context.endsWith("[book.pdf, page 20]\n" + QString(900, 'a')));
    // Page 12 is the first that does not fit. It is left out whole, and the search for smaller
    // passages goes on behind it.
    QVERIFY(!context.contains("page 12]"));
}

void TestLibraryAnswering::modelLessAnswerShowsPassages() {
    const QString path = writeReader("reader.txt", courseReader());
    auto library = libraryWith(path);
    askStatus = "503";
    // The context stays empty here, so the passages shown can only come from the library.
    QuietView view;
    Pipeline pipeline(view, options());
    pipeline.setPassageSource(std::make_shared<LibraryPassages>(library));
    ask(pipeline, "What is the measured value of flux44?");
    // The view may be told only when the event loop runs, so the check is repeated until the error
    // is there.
    QTRY_COMPARE(view.errors.size(), 1);
    QVERIFY2(view.errors.front().startsWith("Answer error: No language model is configured"),
             qPrintable(view.errors.front()));
    // The passages stand in for the answer, marked as none; nothing of it counts as an answer.
    QCOMPARE(view.standIns.size(), 1);
    const QString standIn = view.standIns.front();
    QVERIFY(standIn.startsWith("[No language model: not an answer, but the passages of your library that match the "
                               "question best]"));
    // Passages are numbered from 1 in order of rank, and the text below the source line still
    // begins with its own heading.
    QVERIFY2(standIn.contains("\n\n1. [reader.txt, Topic 44]\n## Topic 44\n"), qPrintable(standIn));
    QVERIFY(standIn.contains("The measured value of flux44 is 1628 units"));
    QVERIFY(view.answers.isEmpty());
    QVERIFY(pipeline.history().empty());

    // Nothing in the library matches: the error alone.
    ask(pipeline, "zyxwvut?");
    QTRY_COMPARE(view.errors.size(), 2);
    QCOMPARE(view.standIns.size(), 1);

    // Once a model answers, nothing of this shows.
    askStatus = "200";
    // The same pipeline goes on working after two failures, without being set up again.
    ask(pipeline, "What is the measured value of flux44?");
    QTRY_COMPARE(view.answers.size(), 1);
    QCOMPARE(view.answers.back(), QStringLiteral("An answer."));
}

QTEST_GUILESS_MAIN(TestLibraryAnswering)
#include "test_library_answering.moc"
