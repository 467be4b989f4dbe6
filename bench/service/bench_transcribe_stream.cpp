// Streamed against whole-recording transcription on the real lectaro-service: the service's
// processor time for the same recordings, sent whole to /api/transcribe and sent in pieces as
// they are spoken to /api/transcribe/stream; the time from the last audio to the final text;
// whether both give the same words; and the service's peak memory (VmHWM).
//   bench_transcribe_stream [--rounds N] [--piece-ms MS] [--pace F] [--service PATH] [--new-lectures]
//                           [--live N] [--engine sphinx|whisper] [--model NAME] [--no-speech SECONDS]
//                           [--show-wrong]
// --engine is the service's transcribe_engine (sphinx by default), --model its whisper_model (a
// hub name, from the hub's cache as HF_HUB_CACHE says, or a folder).
// --piece-ms is the audio per chunk (100 ms by default), --pace the speed of sending (1: as it
// is spoken, 0: as fast as the connection takes it). With --new-lectures every request, whole or
// streamed, brings a lecture text with a word no earlier text had, so the service builds a new
// lecture search for each: the streamed figures then show how much of that the audio's arrival hides.
// With --live N, N more users then stream recordings one after another as they are spoken, and
// the bench prints the service's processor time per live stream (how many streams a core
// carries) and how long a bystander's 3 s recording takes beside them and alone.
// With --no-speech S, instead, S seconds of music (the hyperrogue tracks) and of quiet noise go
// whole as 60 s recordings and streamed as 30 s utterances, and the bench prints what text came back (none should).
// Streamed recordings also print the words on screen the final text lacks and how long they stood;
// with --show-wrong each one that stood for more than one update, with the updates and the final
// text, on standard error (the recordings are the bench's own sentences).
#include "SpeechSamples.h"
#include "core/util/Json.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using lectaro::svctest::pcmOf;
using lectaro::svctest::quietNoise;
using lectaro::svctest::wavOf;

using Clock = std::chrono::steady_clock;
using lectaro::util::Json;
using lectaro::util::JsonObject;

int g_port = 0;
bool g_newLectures = false;
bool g_showWrong = false;
// The address this thread's connections come from (null: any): one address may hold 16.
thread_local const char* t_from = nullptr;

// Slides of a lecture, and a term of their own that no earlier text had.
QByteArray nextLectureText() {
    // The counter is written in base 26 with the lowest digit first: 1 gives `zorb`, 25 `zorz`, 26
    // `zorab`. Different counts give different words, so no text repeats within a run. The counter
    // has no lock, as only the main thread calls this. The text must stay free of quotes,
    // backslashes and line breaks, because streamed() pastes it into JSON unescaped.
    static int count = 0;
    QByteArray term = "zor";
    for (int n = ++count; n > 0; n /= 26)
        term += static_cast<char>('a' + n % 26);
    return "Cell division: mitosis and meiosis. Proteins carry oxygen in the blood. Interest rates and "
           "inflation. The derivative of the exponential function. Thermodynamics, the second law. The " +
           term + " term.";
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The service's resident memory now, in MB.
double residentMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024;
    }
    return 0;
}

// The service's processor time so far (user and system), in seconds.
double cpuSeconds(qint64 pid) {
    // The command name may itself contain spaces or parentheses, so the split starts behind the
    // last closing one. Index 0 is then field 3, which puts fields 14 and 15 at 11 and 12. The
    // values are clock ticks: with 100 per second, 250 + 50 ticks are 3 s. An unreadable file
    // gives 0.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's peak resident memory, in MB.
double peakMegabytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

class Socket {
public:
    Socket() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(g_port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval timeout{120, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (t_from)
            inet_pton(AF_INET, t_from, &local.sin_addr);
        if ((t_from && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Socket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool send(const QByteArray& bytes) {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = m_fd < 0 ? -1 : ::send(m_fd, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Reads until `needle` has arrived (from byte `from` on); false when the connection ends first.
    // Reads until the needle has come (true), or `orElse` has (false), or the connection ends.
    bool readUntil(const QByteArray& needle, qsizetype from = 0, const QByteArray& orElse = {}) {
        while (m_buffer.indexOf(needle, from) < 0) {
            if (!orElse.isEmpty() && m_buffer.indexOf(orElse, from) >= 0)
                return false;
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, n);
        }
        return true;
    }
    // Reads a whole answer with a Content-Length; its body.
    QByteArray readAnswer() {
        if (!readUntil("\r\n\r\n"))
            return {};
        const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
        const auto match = length.match(QString::fromLatin1(m_buffer.left(headEnd)));
        const qsizetype total = headEnd + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
        while (m_buffer.size() < total) {
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            m_buffer.append(chunk, n);
        }
        return m_buffer.mid(headEnd + 4, total - headEnd - 4);
    }
    const QByteArray& buffer() const { return m_buffer; }

private:
    int m_fd = -1;
    QByteArray m_buffer;
};

// `n` goes into both file names, so each recording has files of its own. An empty result means
// that one of the tools failed or the file could not be opened.
QByteArray speech(const QString& dir, const QString& voice, const QString& sentence, int n) {
    const QString raw = QDir(dir).filePath(QStringLiteral("raw%1.wav").arg(n));
    const QString wav = QDir(dir).filePath(QStringLiteral("s%1.wav").arg(n));
    const QStringList flite{QStringLiteral("-voice"), voice, QStringLiteral("-t"), sentence, QStringLiteral("-o"), raw};
    const QStringList sox{raw,
                          QStringLiteral("-r"),
                          QStringLiteral("16000"),
                          QStringLiteral("-c"),
                          QStringLiteral("1"),
                          QStringLiteral("-b"),
                          QStringLiteral("16"),
                          QStringLiteral("-e"),
                          QStringLiteral("signed-integer"),
                          wav};
    if (QProcess::execute(QStringLiteral("flite"), flite) != 0 || QProcess::execute(QStringLiteral("sox"), sox) != 0)
        return {};
    QFile file(wav);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes a new connection for the request and returns the recognised text, or `<failed>` when no
// answer that parses comes back. With g_newLectures each call uses up one lecture text, so whole
// and streamed runs of the same recording never share one.
QString wholeText(const QByteArray& token, const QByteArray& wav) {
    const QByteArray boundary = "----FormBoundarybench";
    const QByteArray context = g_newLectures
                                   ? "--" + boundary + "\r\nContent-Disposition: form-data; name=\"context\"\r\n\r\n" +
                                         nextLectureText() + "\r\n"
                                   : QByteArray();
    const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n" +
                            context + "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                            "Content-Type: audio/wav\r\n\r\n" +
                            wav + "\r\n--" + boundary + "--\r\n";
    Socket s;
    s.send("POST /api/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    return Json::parse(s.readAnswer()).value_or(Json())[u"text"].toString(QStringLiteral("<failed>"));
}

struct Streamed {
    QString text = QStringLiteral("<failed>");
    double firstPartialMs = -1; // from the first audio sent
    double finalMs = -1;        // from the last audio sent
    int partials = 0;
    int behind = 0;                                  // times the service said it lags the audio
    std::vector<std::pair<double, QString>> updates; // each partial's words, ms from the first audio
    double finalAtMs = -1;                           // from the first audio
};

// Words on screen that the final text does not hold: for each run of updates that showed one, how
// many updates it lasted and how long it stood.
struct WrongWords {
    int runs = 0;
    int beyondOneUpdate = 0;
    std::vector<double> standMs;
    void add(const Streamed& s) {
        const QStringList final = lectaro::svctest::plainWords(s.text);
        std::vector<QSet<QString>> wrong;
        for (const auto& update : s.updates) {
            QSet<QString> set;
            for (const QString& word : lectaro::svctest::plainWords(update.second))
                if (!final.contains(word))
                    set.insert(word);
            wrong.push_back(set);
        }
        for (std::size_t k = 0; k < wrong.size(); ++k) {
            for (const QString& word : wrong[k]) {
                if (k > 0 && wrong[k - 1].contains(word))
                    continue; // counted with the run it belongs to
                std::size_t end = k;
                while (end < wrong.size() && wrong[end].contains(word))
                    ++end;
                ++runs;
                beyondOneUpdate += end - k > 1 ? 1 : 0;
                const double until = end < s.updates.size() ? s.updates[end].first : s.finalAtMs;
                standMs.push_back(until - s.updates[k].first);
                if (g_showWrong && end - k > 1) {
                    std::fprintf(stderr, "\"%s\" stood %zu updates, %.0f ms:\n", qPrintable(word), end - k,
                                 until - s.updates[k].first);
                    for (std::size_t u = 0; u < s.updates.size(); ++u)
                        std::fprintf(stderr, "  %c %6.0f ms  %s\n", u >= k && u < end ? '*' : ' ', s.updates[u].first,
                                     qPrintable(s.updates[u].second));
                    std::fprintf(stderr, "    %6.0f ms  final (audio ended at %.0f ms): %s\n", s.finalAtMs,
                                 s.finalAtMs - s.finalMs, qPrintable(s.text));
                }
            }
        }
    }
};

// HTTP chunks carry their size in hexadecimal: 3200 bytes are announced as `c80`. Empty data would
// produce the chunk that ends the body.
QByteArray chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

Streamed streamed(const QByteArray& token, const QByteArray& pcm, int pieceMs, double pace) {
    Streamed result;
    Socket s;
    s.send("POST /api/transcribe/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(g_newLectures ? "{\"language\": \"en\", \"context\": \"" + nextLectureText() + "\"}\n"
                               : QByteArray("{\"language\": \"en\"}\n")));
    const qsizetype piece = static_cast<qsizetype>(pieceMs) * 32;
    const auto start = Clock::now();
    Clock::time_point lastAudio;
    std::thread sender([&] {
        for (qsizetype at = 0; at < pcm.size(); at += piece) {
            if (pace > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(static_cast<long long>(at / 32.0 * 1000 / pace)));
            const bool last = at + piece >= pcm.size();
            if (last)
                lastAudio = Clock::now();
            s.send(chunk(pcm.mid(at, piece)) + (last ? QByteArray("0\r\n\r\n") : QByteArray()));
        }
    });
    // Each event as it comes: its name, its data, when it came.
    bool finished = false;
    for (qsizetype scanned = 0; !finished && s.readUntil("\n\n", scanned);) {
        const qsizetype end = s.buffer().indexOf("\n\n", scanned);
        const QByteArray block = s.buffer().mid(scanned, end - scanned);
        scanned = end + 2;
        const qsizetype name = block.indexOf("event: ");
        const qsizetype data = block.indexOf("data: ");
        if (name < 0 || data < 0)
            continue;
        const QByteArray event = block.mid(name + 7, block.indexOf('\n', name) - name - 7);
        const Json json = Json::parse(block.mid(data + 6)).value_or(Json());
        const double at = ms(Clock::now() - start);
        if (event == "partial") {
            if (result.firstPartialMs < 0)
                result.firstPartialMs = at;
            result.updates.emplace_back(at, json[u"text"].toString());
        } else if (event == "behind") {
            result.behind += json[u"behind"].toBool() ? 1 : 0;
        } else if (event == "final") {
            result.text = json[u"text"].toString(QStringLiteral("<failed>"));
            result.finalAtMs = at;
            finished = true;
        } else {
            break;
        }
    }
    const auto finalAt = Clock::now();
    sender.join();
    if (finished)
        result.finalMs = ms(finalAt - lastAudio);
    result.partials = static_cast<int>(s.buffer().count("event: partial"));
    return result;
}

// Sorts its own copy. With an even count it takes the upper of the two middle values: 10, 20, 30
// and 40 give 30.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `seconds` of music: the hyperrogue tracks one after another, as 16 kHz samples.
QByteArray music(double seconds) {
    QByteArray pcm;
    const QDir folder(QStringLiteral("/usr/share/hyperrogue/music"));
    for (const QString& track : folder.entryList({QStringLiteral("*.ogg")}, QDir::Files, QDir::Name)) {
        if (pcm.size() >= seconds * 32000)
            break;
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("quiet"),
                                 QStringLiteral("-i"), folder.filePath(track), QStringLiteral("-f"),
                                 QStringLiteral("s16le"), QStringLiteral("-ac"), QStringLiteral("1"),
                                 QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-")});
        if (ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0)
            pcm += ffmpeg.readAllStandardOutput(); // some of the package's files do not decode
    }
    return pcm.left(static_cast<qsizetype>(seconds * 32000) & ~qsizetype(1));
}

// Music and quiet noise sent whole and streamed as 30 s utterances: the text that comes back,
// which should be none.
void noSpeech(const QByteArray& token, double seconds, int pieceMs, double pace, qint64 pid) {
    for (const bool isMusic : {true, false}) {
        const QByteArray pcm = isMusic ? music(seconds) : quietNoise(seconds);
        const char* what = isMusic ? "music" : "quiet noise";
        if (pcm.size() < seconds * 32000 - 2) {
            std::printf("%s: only %.0f s could be had (hyperrogue-music, ffmpeg)\n", what, pcm.size() / 32000.0);
            continue;
        }
        // Whole recordings are at most 60 s long.
        constexpr qsizetype kRecording = 60 * 32000;
        int wholeWithText = 0;
        int recordings = 0;
        QStringList wholeHeard;
        double before = cpuSeconds(pid);
        for (qsizetype at = 0; at < pcm.size(); at += kRecording) {
            const QString whole = wholeText(token, wavOf(pcm.mid(at, kRecording))).trimmed();
            ++recordings;
            if (!whole.isEmpty()) {
                ++wholeWithText;
                wholeHeard << whole;
            }
        }
        std::printf("%s, %.0f s, whole as %d recordings of 60 s: %d with text%s%s (service CPU %.1f s)\n", what,
                    pcm.size() / 32000.0, recordings, wholeWithText, wholeHeard.isEmpty() ? "" : ": ",
                    qPrintable(wholeHeard.join(QStringLiteral(" / ")).left(300)), cpuSeconds(pid) - before);
        constexpr qsizetype kUtterance = 30 * 32000;
        int withText = 0;
        int updates = 0;
        int utterances = 0;
        QStringList heard;
        before = cpuSeconds(pid);
        for (qsizetype at = 0; at < pcm.size(); at += kUtterance) {
            const Streamed st = streamed(token, pcm.mid(at, kUtterance), pieceMs, pace);
            ++utterances;
            updates += static_cast<int>(st.updates.size());
            for (const auto& update : st.updates)
                heard << update.second;
            if (!st.text.trimmed().isEmpty()) {
                ++withText;
                heard << st.text;
            }
        }
        std::printf("%s, streamed as %d utterances of 30 s at pace %.1f: %d final texts with words, %d partial "
                    "updates%s%s (service CPU %.1f s)\n",
                    what, utterances, pace, withText, updates, heard.isEmpty() ? "" : ": ",
                    qPrintable(heard.join(QStringLiteral(" / ")).left(300)), cpuSeconds(pid) - before);
    }
}

// The passes over the words so far, from the service's lines about each stream.
void printPasses(const QString& logPath) {
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    static const QRegularExpression line(QStringLiteral(
        "whisper stream: (\\d+) passes over the words so far \\(median (\\d+) ms, longest (\\d+) ms\\), (\\d+) given "
        "up for other work, (\\d+) tries found the decoders busy"));
    int streams = 0;
    int passes = 0;
    int yielded = 0;
    int refused = 0;
    double longest = 0;
    std::vector<double> medians;
    for (auto it = line.globalMatch(QString::fromUtf8(file.readAll())); it.hasNext();) {
        const auto m = it.next();
        ++streams;
        passes += m.captured(1).toInt();
        medians.push_back(m.captured(2).toDouble());
        longest = std::max(longest, m.captured(3).toDouble());
        yielded += m.captured(4).toInt();
        refused += m.captured(5).toInt();
    }
    if (streams > 0)
        std::printf("passes over the words so far: %.1f per stream, %.0f ms (median of the streams' medians), at most "
                    "%.0f ms; %d given up for other work, %d tries found the decoders busy\n",
                    static_cast<double>(passes) / streams, median(medians), longest, yielded, refused);
}

// A bystander's 3 s recording alone and beside `count` users streaming recordings one after
// another as they are spoken; the service's processor time per live stream.
template <typename Login>
void liveStreams(qint64 pid, int count, const QStringList& users, const Login& login,
                 const std::vector<QByteArray>& wavs, int pieceMs) {
    // The recording nearest 3 s long.
    const QByteArray* bystander = &wavs.front();
    for (const QByteArray& wav : wavs) {
        if (std::abs(pcmOf(wav).size() / 32000.0 - 3) < std::abs(pcmOf(*bystander).size() / 32000.0 - 3))
            bystander = &wav;
    }
    const QByteArray token = login(QStringLiteral("bench"));
    const auto uploads = [&](int n) {
        std::vector<double> times;
        for (int i = 0; i < n; ++i) {
            const auto start = Clock::now();
            if (wholeText(token, *bystander) != QStringLiteral("<failed>"))
                times.push_back(ms(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return times;
    };
    const std::vector<double> alone = uploads(7);

    std::atomic<bool> stop{false};
    std::atomic<int> begun{0};
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> finals(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i, liveToken = login(users[i])] {
            const std::string from = "127.0.1." + std::to_string(i + 1);
            t_from = from.c_str();
            bool counted = false;
            // Each starts at another recording, so they do not all end together.
            for (std::size_t k = static_cast<std::size_t>(i); !stop; ++k) {
                const Streamed s = streamed(liveToken, pcmOf(wavs[k % wavs.size()]), pieceMs, 1.0);
                if (!counted) {
                    counted = true;
                    ++begun;
                }
                if (s.text == QStringLiteral("<failed>")) {
                    ++failed;
                } else {
                    ++finished;
                    finals[static_cast<std::size_t>(i)].push_back(s.finalMs);
                }
            }
        });
    }
    // Every stream is under way once each has sent a whole recording.
    while (begun < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpuBefore = cpuSeconds(pid);
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double wall = ms(Clock::now() - wallBefore) / 1000;
    const double memory = residentMb(pid);
    const std::vector<double> beside = uploads(9);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    std::vector<double> allFinals;
    for (const auto& f : finals)
        allFinals.insert(allFinals.end(), f.begin(), f.end());
    const double perStream = cpu / wall / count;
    std::printf(
        "%d live streams: service CPU %.2f cores in all, %.3f of a core per stream (%.1f streams per core); "
        "%d streams done, %d failed; final text %.0f ms after the last audio (median); service memory %.0f MB\n",
        count, cpu / wall, perStream, perStream > 0 ? 1 / perStream : 0.0, finished.load(), failed.load(),
        median(allFinals), memory);
    std::printf("bystander's %.1f s recording: alone median %.0f ms (%zu of 7 answered), beside the streams median "
                "%.0f ms, max %.0f ms (%zu of 9 answered)\n",
                pcmOf(*bystander).size() / 32000.0, median(alone), alone.size(), median(beside),
                beside.empty() ? 0.0 : *std::max_element(beside.begin(), beside.end()), beside.size());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 2;
    int live = 0;
    double noSpeechSeconds = 0;
    int pieceMs = 100;
    double pace = 1.0;
    QString binary = QStringLiteral(LECTARO_SERVICE_BIN);
    QString engine = QStringLiteral("sphinx");
    QString model = QStringLiteral("openai/whisper-base");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--show-wrong")
            g_showWrong = true;
        else if (arg == "--new-lectures")
            g_newLectures = true;
        else if (i + 1 == argc)
            break;
        else if (arg == "--live")
            live = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--no-speech")
            noSpeechSeconds = std::max(0.0, std::atof(argv[++i]));
        else if (arg == "--rounds")
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--piece-ms")
            pieceMs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--pace")
            pace = std::atof(argv[++i]);
        else if (arg == "--service")
            binary = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--engine")
            engine = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--model")
            model = QString::fromLocal8Bit(argv[++i]);
    }
    if (QStandardPaths::findExecutable(QStringLiteral("flite")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty()) {
        std::fprintf(stderr, "flite and sox are needed (scripts/setup installs them)\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QStringList users{QStringLiteral("bench")};
    for (int i = 0; i < live; ++i)
        users << QStringLiteral("live%1").arg(i);
    for (const QString& user : users) {
        QProcess add;
        add.start(binary, {QStringLiteral("--data"), data, QStringLiteral("user"), QStringLiteral("add"), user});
        add.write("password\n");
        add.closeWriteChannel();
        add.waitForFinished(30000);
    }
    // The request log goes to a file: a pipe nobody reads would fill up and stall the service.
    const QString logPath = dir.filePath(QStringLiteral("service.log"));
    QProcess service;
    service.setStandardOutputFile(logPath);
    const QString configPath = dir.filePath(QStringLiteral("service.json"));
    {
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly) ||
            config.write(Json(JsonObject{{QStringLiteral("transcribe_engine"), Json(engine)},
                                         {QStringLiteral("whisper_model"), Json(model)}})
                             .dump()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(configPath));
            return 1;
        }
    }
    service.start(binary, {QStringLiteral("--config"), configPath, QStringLiteral("--data"), data,
                           QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    QByteArray log;
    // A Whisper model not in the cache yet is downloaded first.
    for (int tries = 0; tries < 6000 && !listening.match(QString::fromLatin1(log)).hasMatch(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QFile file(logPath);
        if (file.open(QIODevice::ReadOnly))
            log = file.readAll();
    }
    g_port = listening.match(QString::fromLatin1(log)).captured(1).toInt();
    if (g_port <= 0) {
        std::fprintf(stderr, "lectaro-service did not start\n");
        return 1;
    }
    const auto login = [](const QString& user) {
        Socket s;
        const QByteArray body =
            Json(JsonObject{{QStringLiteral("username"), Json(user)}, {QStringLiteral("password"), Json("password")}})
                .dump();
        s.send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
        return Json::parse(s.readAnswer()).value_or(Json())[u"token"].toString().toLatin1();
    };
    const QByteArray token = login(QStringLiteral("bench"));

    // Questions as a lecture's listeners ask them, in two voices.
    const QStringList sentences = lectaro::svctest::listenerQuestions();
    std::vector<QByteArray> wavs;
    double audioSeconds = 0;
    for (const QString& voice : {QStringLiteral("slt"), QStringLiteral("rms")}) {
        for (const QString& sentence : sentences) {
            wavs.push_back(speech(dir.path(), voice, sentence, static_cast<int>(wavs.size())));
            audioSeconds += pcmOf(wavs.back()).size() / 32000.0;
        }
    }
    const QRegularExpression serving(QStringLiteral("\\(transcription: (.*), language model"));
    std::printf("transcription: %s\n", qPrintable(serving.match(QString::fromUtf8(log)).captured(1)));
    std::printf("lectaro-service on port %d, %u cores; %zu recordings, %.1f s of speech, %d round(s), %d ms pieces, "
                "pace %.1f\n",
                g_port, std::thread::hardware_concurrency(), wavs.size(), audioSeconds, rounds, pieceMs, pace);
    // Loads the decoder, so loading is not measured.
    wholeText(token, wavs.front());

    const qint64 pid = service.processId();
    if (noSpeechSeconds > 0) {
        noSpeech(token, noSpeechSeconds, pieceMs, pace, pid);
        printPasses(logPath);
        service.terminate();
        service.waitForFinished(15000);
        return 0;
    }
    // Each recording goes whole and then streamed, one after the other, so both see the same load
    // from other programs on the machine.
    double wholeCpu = 0;
    double streamCpu = 0;
    std::vector<double> finals;
    std::vector<double> firstPartials;
    int same = 0;
    int partials = 0;
    int behind = 0;
    WrongWords wrong;
    for (int round = 0; round < rounds; ++round) {
        for (const QByteArray& wav : wavs) {
            double before = cpuSeconds(pid);
            const QString whole = wholeText(token, wav);
            wholeCpu += cpuSeconds(pid) - before;
            before = cpuSeconds(pid);
            const Streamed s = streamed(token, pcmOf(wav), pieceMs, pace);
            streamCpu += cpuSeconds(pid) - before;
            if (s.finalMs >= 0)
                finals.push_back(s.finalMs);
            if (s.firstPartialMs >= 0)
                firstPartials.push_back(s.firstPartialMs);
            same += s.text == whole ? 1 : 0;
            if (s.text != whole)
                std::fprintf(stderr, "differs: whole \"%s\", streamed \"%s\"\n", qPrintable(whole), qPrintable(s.text));
            partials += s.partials;
            behind += s.behind;
            wrong.add(s);
        }
    }
    const double hours = rounds * audioSeconds / 3600;
    std::printf("service CPU, whole recordings: %.2f s (%.0f s per hour of speech)\n", wholeCpu, wholeCpu / hours);
    std::printf("service CPU, streamed: %.2f s (%.0f s per hour of speech); ratio streamed/whole %.3f\n", streamCpu,
                streamCpu / hours, wholeCpu > 0 ? streamCpu / wholeCpu : 0.0);
    std::printf("final text after the last audio: median %.0f ms, max %.0f ms; first partial after %.0f ms (median); "
                "%.1f partials per recording\n",
                median(finals), finals.empty() ? 0.0 : *std::max_element(finals.begin(), finals.end()),
                median(firstPartials), static_cast<double>(partials) / (rounds * static_cast<double>(wavs.size())));
    std::printf("final text equal to the whole recording's: %d of %zu\n", same, rounds * wavs.size());
    std::sort(wrong.standMs.begin(), wrong.standMs.end());
    std::printf("words on screen the final text lacks: %d, %d of them for more than one update; they stood a median "
                "%.0f ms, at most %.0f ms; the service said it was behind %d times\n",
                wrong.runs, wrong.beyondOneUpdate, median(wrong.standMs),
                wrong.standMs.empty() ? 0.0 : wrong.standMs.back(), behind);
    printPasses(logPath);
    std::printf("service peak memory (VmHWM): %.0f MB\n", peakMegabytes(pid));
    if (live > 0)
        liveStreams(pid, live, users.mid(1), login, wavs, pieceMs);
    service.terminate();
    service.waitForFinished(15000);
    return 0;
}
