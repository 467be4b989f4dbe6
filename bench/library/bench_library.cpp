// Figures for the lecture library:
//   1. indexing the text of a 1000-page book on the library's worker, and the longest stretch the
//      UI thread's event loop went without running meanwhile;
//   2. search time (median, worst) over 100 chats of 500 answers plus 20 books;
//   3. retrieval quality: for 35 questions about a long reader whose answers lie beyond its first
//      8000 characters, how often the passage with the answer is in the request's context, with
//      the library and without it.
// Usage: bench_library [--books N] [--chats N] [--searches N]

#include "core/answering/Presets.h"
#include "core/answering/Retrieval.h"
#include "core/chats/ContextFile.h"
#include "core/library/Library.h"
#include "core/library/LibraryPassages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

using namespace lectaro;

namespace {

void line(const QString& text) {
    // Flushed line by line, so that each figure shows as soon as it is known, even when the output
    // goes to a file or a pipe.
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

// Word-like tokens drawn from a large vocabulary with a skewed (Zipf-like) frequency, as in prose.
class Prose {
public:
    explicit Prose(quint32 seed) : m_random(seed) {
        // Pronounceable made-up words of 3 to 10 letters, all different.
        static const char consonants[] = "bcdfghklmnprstvz";
        static const char vowels[] = "aeiou";
        QSet<QString> seen;
        // Counts distinct words, not draws. There are only 16 * 5 * 16 = 1280 possible
        // three-letter words, so repeats are to be expected, and the set turns them away.
        while (m_words.size() < 30000) {
            QString word;
            // bounded(8) gives 0 to 7, hence 3 to 10 letters. Consonants stand at the even
            // positions and vowels at the odd ones, so a word always starts with a consonant.
            const int length = 3 + int(m_random.bounded(8));
            for (int i = 0; i < length; ++i)
                word += QLatin1Char(i % 2 ? vowels[m_random.bounded(5)] : consonants[m_random.bounded(16)]);
            if (!seen.contains(word)) {
                seen.insert(word);
                m_words << word;
            }
        }
    }
    QString word() {
        // Inverse-power sampling: low indices (common words) come up far more often.
        const double u = m_random.generateDouble();
        // The index is 30000^u - 1 with u in [0, 1). For u = 0 it is 0, and for u = 0.5 it is 173
        // - 1 = 172, so half of all draws fall on the first 173 words. The bounds here and below
        // keep rounding from leaving the list.
        const int index = std::min<int>(int(m_words.size()) - 1, int(std::pow(double(m_words.size()), u)) - 1);
        return m_words[std::max(0, index)];
    }
    // A word a student would search for: not among the 200 commonest (the, of, and ...), drawn
    // evenly on a log scale over the rest of the vocabulary.
    QString searchWord() {
        const double low = std::log(200.0);
        const double high = std::log(double(m_words.size()));
        // For u = 0 this gives about 200, just past the commonest words, and for u = 0.5 about
        // 2449, the square root of 200 * 30000. The next line caps it at the last word.
        const int index = int(std::exp(low + (high - low) * m_random.generateDouble()));
        return m_words[std::min<int>(index, int(m_words.size()) - 1)];
    }
    // An even draw from the first 100 entries. word() lands on one of these in about 45 % of its
    // draws, so a search with such a word matches a large share of the passages.
    QString commonWord() { return m_words[int(m_random.bounded(100))]; }
    QString sentence() {
        QStringList words;
        // 8 to 21 words. There is always a first word, which the capital letter below relies on.
        const int n = 8 + int(m_random.bounded(14));
        for (int i = 0; i < n; ++i)
            words << word();
        // The list holds an implicitly shared copy of the vocabulary word. Writing to it detaches
        // the copy, so the entry in m_words stays in lower case.
        words[0][0] = words[0][0].toUpper();
        return words.join(' ') + '.';
    }
    QString paragraph(int characters) {
        QString text;
        // Adds whole sentences until the length is reached, so the result is at least this long
        // and may run over by part of a sentence.
        while (text.size() < characters)
            text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + sentence();
        return text;
    }
    QString page() {
        QString text;
        // Four paragraphs of at least 600 characters, each followed by a blank line, make a page
        // of at least 2408 characters. A 1000-page book therefore has more than 2.4 million.
        for (int p = 0; p < 4; ++p)
            text += paragraph(600) + "\n\n";
        return text;
    }

private:
    // One stream feeds the vocabulary and all the text. An added or removed draw anywhere changes
    // everything generated after it, and figures from before and after such a change no longer
    // rest on the same text.
    QRandomGenerator m_random;
    // The position in the list serves as the frequency rank: word(), searchWord() and commonWord()
    // all choose by index. The constructor fills it and nothing changes it later.
    QStringList m_words;
};

bool writeFile(const QString& path, const QString& text) {
    QFile file(path);
    // The file is closed when the function returns, so a reader that opens the path next finds the
    // text there. True means that the open succeeded and the write reported no error.
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

QString book(Prose& prose, int pages) {
    QString text;
    for (int p = 1; p <= pages; ++p) {
        // A heading starts every 20 pages: page 1 opens chapter 1, page 21 gives 21 / 20 + 1 = 2,
        // and page 981 opens chapter 50, the last in a 1000-page book.
        if (p % 20 == 1)
            text += QStringLiteral("# Chapter %1\n\n").arg(p / 20 + 1);
        text += prose.page();
    }
    return text;
}

// Takes a copy, so the caller's values keep their order. With an even count it returns the upper
// of the two middle values, for example the third of four; with none it returns 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QString normalised(QString text) {
    // Turns each run of spaces and line breaks into one space, so a phrase that the reader breaks
    // across two lines still matches. Both sides of a comparison must pass through here. Case and
    // punctuation stay as they are and have to agree.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return text.replace(space, QStringLiteral(" "));
}

// The answer is looked up as a literal part of the text, so it has to be copied word for word from
// the reader, with its capitals and quotation marks. A paraphrase would count as a miss however
// good the retrieval was.
struct Question {
    const char* text;
    const char* answer; // a phrase of the passage that answers it
};

// Written for the reader below (GPL 3, LGPL 2.1, MPL 2.0, Apache 2.0, GFDL 1.3, in that order).
const Question kQuestions[] = {
    {"How many days does a licensee have to cure a first violation of the GPL after being notified?",
     "you cure the violation prior to 30 days after"},
    {"For how long must a written offer to provide the source code stay valid when conveying object code?",
     "valid for at least three years"},
    {"What is meant by installation information for a user product?",
     "\"Installation Information\" for a User Product means"},
    {"May I charge money for the copies of the program that I convey?",
     "You may charge any price or no price for each copy that you convey"},
    {"How does the licence treat anti-circumvention laws and technological measures?",
     "effective technological measure"},
    {"What are a contributor's essential patent claims?", "essential patent claims"},
    {"Can GPL code be combined with a work under the Affero General Public License?",
     "Use with the GNU Affero General Public License"},
    {"Is there any warranty for the program?", "THERE IS NO WARRANTY FOR THE PROGRAM"},
    {"How do I apply these terms to my new programs?", "How to Apply These Terms to Your New Programs"},
    {"Can additional terms require the preservation of author attributions?",
     "Requiring preservation of specified reasonable legal notices or author attributions"},
    {"Do I have to accept the licence just to receive or run a copy?",
     "You are not required to accept this License in order to receive or run a copy"},
    {"Do downstream recipients automatically receive a license from the original licensors?",
     "the recipient automatically receives a license"},
    {"Can a proxy decide which future versions of the license may be used?", "proxy's public statement of acceptance"},
    {"What if the disclaimer of warranty cannot be given local legal effect, which law do reviewing courts apply?",
     "reviewing courts shall apply local law"},
    {"What is a work that uses the library?", "is called a \"work that uses the Library\""},
    {"How long may inline functions from a header file be when object code uses them?", "ten lines or less in length"},
    {"Can I switch a copy of the library from the lesser licence to the ordinary GNU GPL?",
     "You may opt to apply the terms of the ordinary GNU General Public License instead of this License"},
    {"Is a shared library mechanism a suitable way of linking with the library?",
     "Use a suitable shared library mechanism for linking with the Library"},
    {"Why is this licence called the Lesser General Public License?",
     "because it does Less to protect the user's freedom"},
    {"In the Mozilla licence, what is a larger work?", "\"Larger Work\" means a work that combines Covered Software"},
    {"Under the Mozilla licence, how many days after coming back into compliance must a contributor notify you of "
     "non-compliance?",
     "prior to 60 days after You have come back into compliance"},
    {"What notice marks source code as incompatible with secondary licenses?",
     "This Source Code Form is \"Incompatible With Secondary Licenses\", as"},
    {"Which courts hear litigation relating to the Mozilla licence?",
     "where the defendant maintains its principal place of business"},
    {"What happens if I initiate litigation asserting a patent infringement claim against a contributor?",
     "If You initiate litigation against any entity by asserting a patent infringement claim"},
    {"Who is the license steward of the Mozilla Public License?", "Mozilla Foundation is the license steward"},
    {"What must I do with the NOTICE text file when redistributing an Apache work?",
     "If the Work includes a \"NOTICE\" text file as part of its distribution"},
    {"Does the Apache License grant permission to use trademarks and trade names?",
     "This License does not grant permission to use the trade names"},
    {"Under which terms are contributions submitted for inclusion in the work?", "Submission of Contributions"},
    {"When do the Apache patent licenses terminate if I file patent litigation?",
     "shall terminate as of the date such litigation is filed"},
    {"May I offer support, warranty or indemnity for a fee when redistributing?",
     "Accepting Warranty or Additional Liability"},
    {"How do I apply the Apache License to my own work?", "How to apply the Apache License to your work"},
    {"What are invariant sections in the free documentation license?",
     "The \"Invariant Sections\" are certain Secondary Sections whose titles are designated"},
    {"What must I do if I publish printed copies of the document numbering more than 100?", "numbering more than 100"},
    {"Until which date could a massive multiauthor collaboration site relicense the material?", "August 1, 2009"},
    {"What is a transparent copy of the document?",
     "A \"Transparent\" copy of the Document means a machine-readable copy"},
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int bookCount = 20;
    int chatCount = 100;
    int searches = 300;
    const QStringList args = app.arguments();
    // Options are read in pairs of name and value. A last name without a value is ignored, an
    // unknown name is skipped together with its value, and a value that is not a number becomes 0.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--books")
            bookCount = args[i + 1].toInt();
        else if (args[i] == "--chats")
            chatCount = args[i + 1].toInt();
        else if (args[i] == "--searches")
            searches = args[i + 1].toInt();
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // LECTARO_BENCH_KEEP=1 keeps the databases for a look afterwards.
    dir.setAutoRemove(qEnvironmentVariableIntValue("LECTARO_BENCH_KEEP") == 0);
    if (!dir.autoRemove())
        line(QStringLiteral("keeping %1").arg(dir.path()));
    // Both the single book and the large library draw from this one generator. With the same
    // options each run indexes the same text and asks the same searches.
    Prose prose(20260315);

    // ---- 1. a 1000-page book, indexed on the worker while the UI thread's loop is watched -------
    {
        const QString path = dir.filePath("book-1000.txt");
        const QString text = book(prose, 1000);
        writeFile(path, text);
        library::Library library(dir.filePath("single.db"));
        // Lets the worker finish whatever opening the library started, so that the clock below
        // covers the book alone.
        library.waitIdle();
        QElapsedTimer clock;
        QElapsedTimer sinceTick;
        qint64 worstGapNs = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // The time since the previous tick. It includes the timer's own 1 ms interval, so even
            // an idle loop shows a gap of about that size. Anything that keeps the loop from
            // running makes it longer.
            worstGapNs = std::max(worstGapNs, sinceTick.nsecsElapsed());
            sinceTick.start();
        });
        std::optional<library::FileIndexed> result;
        QObject receiver;
        clock.start();
        sinceTick.start();
        tick.start();
        // The outcome is stored and the loop is told to quit, which is what lets app.exec() below
        // return. The time taken therefore runs from the request until the outcome has been
        // delivered.
        library.addFile(path, &receiver, [&](library::FileIndexed outcome) {
            result = outcome;
            app.quit();
        });
        app.exec();
        const double seconds = clock.nsecsElapsed() / 1e9;
        tick.stop();
        // Saved here because the idle watch below reuses worstGapNs, which the tick handler holds
        // by reference.
        const qint64 indexingGapNs = worstGapNs;
        line(QStringLiteral("index 1000-page book: %1 characters, %2 passages, %3 s on the worker (ok=%4)")
                 .arg(text.size())
                 .arg(result ? result->passages : 0)
                 .arg(seconds, 0, 'f', 2)
                 .arg(result && result->ok));
        // The same watch for as long again with nothing to do: what the machine itself adds.
        worstGapNs = 0;
        // Started afresh, so that the time spent stopping the timer and printing does not count as
        // the first gap.
        sinceTick.start();
        tick.start();
        // Runs for the same length as the indexing: 2.35 s becomes 2351 ms. A longer or shorter
        // watch would have a different chance of catching a rare delay, and the two worst gaps
        // could not be compared.
        QTimer::singleShot(int(seconds * 1000) + 1, &app, &QCoreApplication::quit);
        app.exec();
        tick.stop();
        line(QStringLiteral("longest UI-thread stall while indexing: %1 ms; the same watch with nothing running: %2 ms "
                            "(a 1 ms timer on the UI thread; both include the machine's own scheduling)")
                 .arg(indexingGapNs / 1e6, 0, 'f', 2)
                 .arg(worstGapNs / 1e6, 0, 'f', 2));
    }

    // ---- 2. search over 100 chats of 500 answers plus 20 books -----------------------------------
    {
        // A database of its own, so the book of the first part is not among the results searched
        // here.
        library::Library library(dir.filePath("big.db"));
        QElapsedTimer clock;
        clock.start();
        for (int c = 0; c < chatCount; ++c) {
            library::ChatDocument chat;
            chat.id = QStringLiteral("chat-%1").arg(c);
            chat.name = QStringLiteral("Lecture %1").arg(c + 1);
            chat.stamp = chat.id;
            for (int a = 0; a < 500; ++a) {
                chat.pairs.push_back({prose.sentence(), prose.paragraph(300)});
                // The minutes repeat after 60 pieces and are padded to two digits: piece 5 and
                // piece 65 both get 10:05. Times within a chat are therefore not unique.
                chat.pieces.push_back(
                    {QStringLiteral("2026-03-01T10:%1:00.000000").arg(a % 60, 2, 10, QLatin1Char('0')), 4.0,
                     prose.sentence()});
            }
            library.indexChat(std::move(chat));
        }
        // The clock is read only once the worker is idle. Without the wait the figure would leave
        // out documents still in the queue, and the books' time would take in what was left of the
        // chats.
        library.waitIdle();
        const double chatsSeconds = clock.nsecsElapsed() / 1e9;
        clock.restart();
        for (int b = 0; b < bookCount; ++b) {
            const QString path = dir.filePath(QStringLiteral("book-%1.txt").arg(b));
            writeFile(path, book(prose, 1000));
            library.addFile(path);
        }
        library.waitIdle();
        const double booksSeconds = clock.nsecsElapsed() / 1e9;
        line(QStringLiteral("indexed %1 chats x 500 answers in %2 s, %3 books x 1000 pages in %4 s (%5 s per book)")
                 .arg(chatCount)
                 .arg(chatsSeconds, 0, 'f', 1)
                 .arg(bookCount)
                 .arg(booksSeconds, 0, 'f', 1)
                 .arg(bookCount ? booksSeconds / bookCount : 0, 0, 'f', 2));
        QFile db(dir.filePath("big.db"));
        line(QStringLiteral("library.db size: %1 MB").arg(db.size() / 1048576.0, 0, 'f', 1));

        std::vector<double> times;
        qsizetype hits = 0;
        int unranked = 0;
        std::vector<std::pair<double, QString>> slowest;
        std::vector<double> commonTimes;
        // With the default of 300 this makes 360 searches: 0 to 299 use subject words only, and
        // 300 to 359 start with a common word.
        for (int s = 0; s < searches + searches / 5; ++s) {
            // One to three words, the last often only begun (as typed into the search box). After
            // the searches for subject words, a fifth as many that hold one of the commonest words.
            const bool common = s >= searches;
            QStringList words;
            // The length cycles through one, two and three words, so each kind of search has all
            // three lengths once there are enough of them.
            const int n = 1 + s % 3;
            for (int w = 0; w < n; ++w)
                words << (common && w == 0 ? prose.commonWord() : prose.searchWord());
            // In every second search a last word of five letters or more loses two, so at least
            // three remain to search for. In a one-word search of the second kind it is the common
            // word itself that is cut.
            if (s % 2 == 0 && words.last().size() > 4)
                words.last().chop(2);
            QElapsedTimer one;
            one.start();
            const library::SearchOutcome outcome = library.searchNow(words.join(' '), 50);
            (common ? commonTimes : times).push_back(one.nsecsElapsed() / 1e6);
            // The result count and the unranked count run over both kinds of search, while the
            // times are kept apart, so that the common words do not shift the median of the
            // subject words.
            hits += qsizetype(outcome.hits.size());
            unranked += outcome.ranked ? 0 : 1;
            slowest.push_back({one.nsecsElapsed() / 1e6,
                               words.join(' ') + QStringLiteral(" (%1 results%2)")
                                                     .arg(outcome.hits.size())
                                                     .arg(outcome.ranked ? QString() : QStringLiteral(", newest"))});
        }
        // The arguments are filled in by marker number, not by place in the text: the unranked
        // count comes last because its marker is %5, although it is printed before the times.
        line(QStringLiteral("search for subject words (%1 queries, up to 50 results each, %2 results in all, %5 of "
                            "all searches too common to rank): "
                            "median %3 ms, worst %4 ms")
                 .arg(searches)
                 .arg(hits)
                 .arg(median(times), 0, 'f', 2)
                 .arg(*std::max_element(times.begin(), times.end()), 0, 'f', 2)
                 .arg(unranked));
        // Fewer than five searches give searches / 5 = 0 common ones. The check keeps max_element
        // from being dereferenced on an empty list.
        if (!commonTimes.empty())
            line(QStringLiteral("search holding one of the 100 commonest words (%1 queries): median %2 ms, worst %3 ms")
                     .arg(commonTimes.size())
                     .arg(median(commonTimes), 0, 'f', 2)
                     .arg(*std::max_element(commonTimes.begin(), commonTimes.end()), 0, 'f', 2));
        // Slowest first, over both kinds of search, so the queries printed below can be tried
        // again by hand.
        std::sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < std::min<std::size_t>(3, slowest.size()); ++i)
            line(QStringLiteral("  slow: %1 ms for %2").arg(slowest[i].first, 0, 'f', 1).arg(slowest[i].second));
    }

    // ---- 3. retrieval quality ---------------------------------------------------------------------
    {
        QString reader;
        for (const char* name : {"GPL-3", "LGPL-2.1", "MPL-2.0", "Apache-2.0", "GFDL-1.3"}) {
            QFile file(QStringLiteral("/usr/share/common-licenses/") + QLatin1String(name));
            // The texts come from the system's licence directory. If one is absent the whole
            // retrieval part is left out, since the questions count on all five, and the program
            // still ends with 0 because the earlier figures are already printed.
            if (!file.open(QIODevice::ReadOnly)) {
                line(QStringLiteral("retrieval: /usr/share/common-licenses/%1 is missing; skipped")
                         .arg(QLatin1String(name)));
                return 0;
            }
            reader += QStringLiteral("# %1\n\n").arg(QLatin1String(name)) + QString::fromUtf8(file.readAll()) + "\n\n";
        }
        const QString path = dir.filePath("licences-reader.txt");
        writeFile(path, reader);
        auto library = std::make_shared<library::Library>(dir.filePath("reader.db"));
        library->addFile(path);
        // The reader has to be in the index before the first question, or the ranking would have
        // nothing of it to choose from.
        library->waitIdle();
        library::LibraryPassages passages(library);
        const QString context = chats::loadContextFile(path).text; // what "Load" puts in the context area
        // What a request would carry without the library: the same cleaning step, applied to the
        // loaded text with no retrieval before it.
        const QString today = normalised(answering::cleanContext(context));
        // Cut first and normalised afterwards, so the limit counts the reader's own characters,
        // line breaks included.
        const QString opening = normalised(reader.left(answering::CONTEXT_LIMIT));
        int found = 0;
        int foundToday = 0;
        int beyond = 0;
        std::vector<double> times;
        QStringList missed;
        for (const Question& q : kQuestions) {
            const QString answer = normalised(QString::fromUtf8(q.answer));
            if (opening.contains(answer))
                continue; // only questions whose answer lies beyond the first 8000 characters count
            // The denominator of both percentages. Questions answered in the opening are left out
            // because they would be met without any retrieval and would hide the difference.
            ++beyond;
            QElapsedTimer one;
            one.start();
            const std::optional<QString> retrieved =
                answering::retrieveContext(passages, context, QString::fromUtf8(q.text), {});
            times.push_back(one.nsecsElapsed() / 1e6);
            // When retrieval returns nothing, the loaded context is used instead, and the text
            // sent is then the same as without the library. Cleaning comes after retrieval, so a
            // passage counts only if it survives into the final text.
            const QString sent = normalised(answering::cleanContext(retrieved.value_or(context)));
            if (sent.contains(answer))
                ++found;
            else
                missed << QString::fromUtf8(q.text);
            if (today.contains(answer))
                ++foundToday;
        }
        line(QStringLiteral("retrieval: reader of %1 characters; %2 questions with answers beyond the first 8000 "
                            "characters")
                 .arg(reader.size())
                 .arg(beyond));
        // %2 stands in the text twice and one argument fills both places. The percentages fall
        // back to 0 when no question counted, which avoids a division by zero.
        line(QStringLiteral("retrieval: answer passage in the request's context for %1 of %2 (%3 %); without the "
                            "library %4 of %2 (%5 %); ranking took median %6 ms")
                 .arg(found)
                 .arg(beyond)
                 .arg(beyond ? 100.0 * found / beyond : 0, 0, 'f', 1)
                 .arg(foundToday)
                 .arg(beyond ? 100.0 * foundToday / beyond : 0, 0, 'f', 1)
                 .arg(median(times), 0, 'f', 2));
        // Names the questions that failed with the library, whether or not the plain context held
        // the answer.
        for (const QString& question : missed)
            line(QStringLiteral("  missed: ") + question);
    }
    return 0;
}
