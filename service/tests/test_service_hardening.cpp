// lectaro-service under attack and under load: slow and malformed connections, heavy
// transcription, password guessing, a full disk and unsafe data folders, each against the real
// binary on loopback. Clients speak from chosen loopback addresses (127.0.0.x) so one test can
// be several machines.

#include "ServiceProcess.h"

#include "core/client/ApiRequest.h"
#include "core/client/ServiceClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace lectaro::client;
using lectaro::svctest::CliRun;
using lectaro::svctest::ConfigFile;
using lectaro::svctest::ServiceProcess;
using lectaro::svctest::speechWav;
using lectaro::util::Json;
using lectaro::util::JsonObject;

namespace {

const QString kSentence = QStringLiteral("Today we will talk about the history of science.");

// A blocking TCP connection from a chosen loopback address; closed with the object.
class RawConnection {
public:
    RawConnection(const char* from, quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            closeNow();
        }
    }
    ~RawConnection() { closeNow(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    bool send(const QByteArray& bytes) {
        qsizetype done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t n =
                ::send(m_fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return m_fd >= 0;
    }
    // Everything received until the server closes the connection or the deadline passes;
    // *closed tells which.
    QByteArray readUntilClosed(int deadlineMs, bool* closed = nullptr) {
        QByteArray out;
        QDeadlineTimer deadline(deadlineMs);
        if (closed)
            *closed = false;
        while (m_fd >= 0 && !deadline.hasExpired()) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            out.append(buffer, n);
        }
        return out;
    }
    // Waits until something (or the end of the connection) can be read.
    bool waitReadable(int deadlineMs) {
        pollfd pfd{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&pfd, 1, deadlineMs) > 0;
    }
    // Reads one whole response (head and Content-Length body) within the deadline.
    QByteArray readResponse(int deadlineMs) {
        QDeadlineTimer deadline(deadlineMs);
        while (!deadline.hasExpired()) {
            const qsizetype headEnd = m_pending.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                static const QRegularExpression lengthHeader(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
                const auto match = lengthHeader.match(QString::fromLatin1(m_pending.left(headEnd)));
                const qsizetype total = headEnd + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
                if (m_pending.size() >= total) {
                    const QByteArray response = m_pending.left(total);
                    m_pending.remove(0, total);
                    return response;
                }
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (m_fd < 0 || ::poll(&pfd, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            m_pending.append(buffer, n);
        }
        return {};
    }

private:
    void closeNow() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd = -1;
    QByteArray m_pending;
};

int statusOf(const QByteArray& response) {
    static const QRegularExpression status(QStringLiteral("^HTTP/1\\.[01] (\\d{3}) "));
    const auto match = status.match(QString::fromLatin1(response.left(32)));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QByteArray bodyOf(const QByteArray& response) {
    const qsizetype at = response.indexOf("\r\n\r\n");
    return at < 0 ? QByteArray() : response.mid(at + 4);
}

// One request on its own connection from the address; the whole response ("" when none came).
QByteArray httpFrom(const char* from, quint16 port, const QByteArray& method, const QByteArray& target,
                    const QByteArray& body = {}, const QByteArray& extraHeaders = {}) {
    RawConnection connection(from, port);
    QByteArray request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    if (!body.isNull())
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!connection.send(request))
        return {};
    return connection.readResponse(30000);
}

// A transcription request for the WAV file as raw bytes.
QByteArray uploadRequest(const QString& token, const QByteArray& wav) {
    const QByteArray form = "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
                            "Content-Type: audio/wav\r\n\r\n" +
                            wav + "\r\n--b--\r\n";
    return "POST /api/transcribe HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
           token.toLatin1() +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + QByteArray::number(form.size()) +
           "\r\n\r\n" + form;
}

// A streamed transcription of the PCM as raw bytes: the settings line, the audio in pieces of
// a tenth of a second, the end.
QByteArray streamRequest(const QString& token, const QByteArray& pcm) {
    const auto chunk = [](const QByteArray& data) {
        return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
    };
    QByteArray request =
        "POST /api/transcribe/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
        token.toLatin1() + "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk("{\"language\": \"en\"}\n");
    for (qsizetype at = 0; at < pcm.size(); at += 3200)
        request += chunk(pcm.mid(at, 3200));
    return request + "0\r\n\r\n";
}

int loginFrom(const char* from, quint16 port, const QString& name, const QString& password) {
    const QByteArray body = Json(JsonObject{{"username", name}, {"password", password}}).dump();
    return statusOf(httpFrom(from, port, "POST", "/login", body));
}

void put16(QByteArray& out, quint16 v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& out, quint32 v) {
    put16(out, static_cast<quint16>(v & 0xFFFF));
    put16(out, static_cast<quint16>(v >> 16));
}

// 16 kHz mono 16-bit PCM samples as a WAV file.
QByteArray wavOf(const QByteArray& pcm) {
    QByteArray wav("RIFF");
    put32(wav, static_cast<quint32>(36 + pcm.size()));
    wav += "WAVEfmt ";
    put32(wav, 16);
    put16(wav, 1);
    put16(wav, 1);
    put32(wav, 16000);
    put32(wav, 32000);
    put16(wav, 2);
    put16(wav, 16);
    wav += "data";
    put32(wav, static_cast<quint32>(pcm.size()));
    return wav + pcm;
}

// Loud white noise, the same every time for a seed.
QByteArray noiseWav(double seconds, quint32 seed) {
    QByteArray pcm;
    const auto samples = static_cast<qsizetype>(seconds * 16000);
    pcm.reserve(samples * 2);
    for (qsizetype i = 0; i < samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        put16(pcm, static_cast<quint16>(static_cast<qint16>(static_cast<int>(seed >> 16) % 24000 - 12000)));
    }
    return wavOf(pcm);
}

// The spoken sentence said again and again for about `seconds`: speech keeps a decoder busy far
// longer than noise of the same length.
QByteArray longSpeechWav(const QByteArray& speech, double seconds) {
    const QByteArray pcm = speech.mid(44);
    QByteArray out;
    while (out.size() < seconds * 32000)
        out += pcm;
    return wavOf(out.left(static_cast<qsizetype>(seconds * 32000) & ~qsizetype(1)));
}

template <typename R> QString why(const R& result) {
    return result.ok() ? QString() : result.error();
}

ApiResult post(const QString& base, const QString& endpoint, const QString& token) {
    ApiRequest request;
    request.baseUrl = base;
    request.endpoint = endpoint;
    request.data = JsonObject{};
    request.token = token;
    return apiCall(request);
}

// Whether the user's transcription is running, asked with an upload that is not a WAV file: it
// is refused as busy, or else as not a WAV, and never starts a transcription of its own.
bool isBusy(const QString& token, const QString& url) {
    return why(ServiceClient(url).withToken(token).transcribe(QByteArray("not a WAV file"), "en"))
        .startsWith("A transcription for this");
}

QString tokenFor(const ServiceProcess& service, const QString& name, const QString& password) {
    const auto login = lectaro::client::ServiceClient(service.url()).login(name, password);
    return login.ok() ? login.value().token : QString();
}

const QByteArray kStrictLimits = R"({"max_failed_logins_per_name": 3, "max_failed_logins_per_address": 6})";

} // namespace

class TestServiceHardening : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void slowConnectionsDoNotStarveOthers();
    void idleConnectionsFromManyAddressesDoNotStarveOthers();
    void longestIdleConnectionMakesRoom();
    void brokenFramingIsAnsweredAtOnce_data();
    void brokenFramingIsAnsweredAtOnce();
    void pipelinedRequestsAreAllAnswered();
    void formBodiesHaveTheJsonLimit();
    void refusedClientStillSendingReadsTheAnswer_data();
    void refusedClientStillSendingReadsTheAnswer();
    void bodiesInFlightAreBounded();

    void longAudioIsRefused();
    void oneUserDoesNotStallTheOthers();
    void decoderForgetsEarlierRequests();
    void stopsPromptlyDuringTranscription();
    void decodersAreSharedFairly();
    void decodersLoadingTogetherServeEveryone_data();
    void decodersLoadingTogetherServeEveryone();
    void stalledOrFailingLoadReleasesItsWaiters();

    void lockoutStaysWithTheGuessingAddress();
    void sharedAddressKeepsItsKnownUsers();
    void parallelGuessesGetOnlyTheAllowedChecks();
    void unlockAndNewPasswordLiftTheDelay();
    void codeRequestsDoNotLockOutOthers();
    void fullDiskStillCountsFailures();
    void databaseOutageNeitherSignsOutNorCounts();

    void dataFolderPermissions();
    void releaseBuildMakesNoCoreDumps();

private:
    QTemporaryDir m_scratch;
    QByteArray m_speech;                       // the sentence, about 3 s
    std::unique_ptr<ServiceProcess> m_service; // default set-up, users alice and bob
    QString m_aliceToken;
    QString m_bobToken;
};

void TestServiceHardening::initTestCase() {
    QString error;
    m_speech = speechWav(m_scratch.path(), kSentence, &error);
    QVERIFY2(!m_speech.isEmpty(), qPrintable(error));
    m_service = std::make_unique<ServiceProcess>();
    QVERIFY(m_service->addUser("alice", "alice's password"));
    QVERIFY(m_service->addUser("bob", "bob's password"));
    QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
    m_aliceToken = tokenFor(*m_service, "alice", "alice's password");
    m_bobToken = tokenFor(*m_service, "bob", "bob's password");
    QVERIFY(!m_aliceToken.isEmpty() && !m_bobToken.isEmpty());
}

void TestServiceHardening::cleanupTestCase() {
    if (m_service)
        QCOMPARE(m_service->stop(SIGTERM), 0);
}

void TestServiceHardening::slowConnectionsDoNotStarveOthers() {
    // Each slow client has sent half a request head and goes quiet, as one trickling a header
    // line now and then would.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawConnection>("127.0.0.2", m_service->port()));
        QVERIFY(slow.back()->isOpen());
        QVERIFY(slow.back()->send("GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    // Connections beyond the per-address cap are refused at once.
    bool closed = false;
    QCOMPARE(statusOf(slow.back()->readUntilClosed(5000, &closed)), 429);
    QVERIFY(closed);

    // Another client is answered as if nothing happened (the call gives up after a second).
    ApiRequest request{"/me", std::nullopt, m_aliceToken, {}, 1, m_service->url()};
    const ApiResult who = apiCall(request);
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value()[u"username"].toString(), QString("alice"));
}

void TestServiceHardening::idleConnectionsFromManyAddressesDoNotStarveOthers() {
    // 64 addresses each hold a keep-alive connection and send a request on it every second;
    // 64 more have sent half a request head. A server that gave each connection a worker of its
    // own until it closed would have none left for anyone else.
    const quint16 port = m_service->port();
    const QByteArray me =
        "GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_aliceToken.toLatin1() + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> idle;
    std::vector<std::unique_ptr<RawConnection>> halfHeads;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawConnection>(qPrintable(QString("127.0.0.%1").arg(100 + i)), port));
        QVERIFY(idle.back()->isOpen() && idle.back()->send(me));
        QCOMPARE(statusOf(idle.back()->readResponse(30000)), 200);
    }
    for (int i = 0; i < 64; ++i) {
        halfHeads.push_back(std::make_unique<RawConnection>(qPrintable(QString("127.0.0.%1").arg(170 + i)), port));
        QVERIFY(halfHeads.back()->isOpen() && halfHeads.back()->send("GET /me HTTP/1.1\r\nHost: x\r\n"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> failures{0};
    std::thread keeper([&] {
        while (!stop) {
            for (auto& connection : idle) {
                if (stop)
                    return;
                if (!connection->send(me) || statusOf(connection->readResponse(30000)) != 200)
                    ++failures;
            }
            ++rounds;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        void finish() {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
        ~Joiner() { finish(); }
    } joiner{stop, keeper};
    // Another client is answered while all of them go on.
    ApiRequest request{"/me", std::nullopt, m_aliceToken, {}, 60, m_service->url()};
    const ApiResult who = apiCall(request);
    QVERIFY2(who.ok(), qPrintable("no answer to /me while 64 idle connections were held: " + why(who)));
    QCOMPARE(who.value()[u"username"].toString(), QString("alice"));
    // The idle connections were held the whole time: full rounds on each of them after the answer.
    const int roundsBefore = rounds;
    QTRY_VERIFY_WITH_TIMEOUT(rounds >= roundsBefore + 2 || failures > 0, 60000);
    joiner.finish();
    QCOMPARE(failures.load(), 0);

    // Half-sent heads are given up on at their deadline, idle connections after the keep-alive time.
    for (auto& connection : halfHeads) {
        bool closed = false;
        QCOMPARE(statusOf(connection->readUntilClosed(30000, &closed)), 408);
        QVERIFY(closed);
    }
    for (auto& connection : idle) {
        bool closed = false;
        QCOMPARE(connection->readUntilClosed(30000, &closed), QByteArray());
        QVERIFY2(closed, "an idle keep-alive connection stayed open");
    }
}

void TestServiceHardening::longestIdleConnectionMakesRoom() {
    // Eight connections at most, and idle ones are not closed for their idleness alone.
    ConfigFile config(R"({"max_connections": 8, "keep_alive_seconds": 600})");
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("amy", "amy's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString token = tokenFor(service, "amy", "amy's password");
    QVERIFY(!token.isEmpty());
    const QByteArray me = "GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toLatin1() + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> held;
    // The sign-in's connection may still be open: every one of these is used in turn, oldest first.
    for (int i = 0; i < 9; ++i) {
        held.push_back(std::make_unique<RawConnection>(qPrintable(QString("127.0.0.%1").arg(240 + i)), service.port()));
        QVERIFY(held.back()->isOpen() && held.back()->send(me));
        QCOMPARE(statusOf(held.back()->readResponse(30000)), 200);
    }
    // The ninth took the place of the first, which had been idle the longest.
    bool closed = false;
    QCOMPARE(held.front()->readUntilClosed(30000, &closed), QByteArray());
    QVERIFY2(closed, "the connection idle the longest stayed open past the limit");
    // The others still serve their clients.
    for (std::size_t i = 1; i < held.size(); ++i) {
        QVERIFY(held[i]->send(me));
        QCOMPARE(statusOf(held[i]->readResponse(30000)), 200);
    }
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::brokenFramingIsAnsweredAtOnce_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("negative length") << QByteArray("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n")
                                     << 400;
    QTest::newRow("length not a number") << QByteArray(
                                                "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n")
                                         << 400;
    QTest::newRow("two lengths") << QByteArray("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                               "Content-Length: 20\r\n\r\n{}")
                                 << 400;
    QTest::newRow("huge length") << QByteArray("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n")
                                 << 413;
    QTest::newRow("chunked") << QByteArray("POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << 411;
    // The streamed transcription takes chunked bodies, but only plain chunked ones without a length.
    QTest::newRow("chunked with a length")
        << QByteArray("POST /api/transcribe/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Length: 5\r\n\r\n")
        << 411;
    QTest::newRow("another transfer coding")
        << QByteArray("POST /api/transcribe/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
        << 411;
}

void TestServiceHardening::brokenFramingIsAnsweredAtOnce() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    RawConnection connection("127.0.0.1", m_service->port());
    QVERIFY(connection.send(request));
    // Answered and closed at once, without waiting for a body that is not coming.
    bool closed = false;
    const QByteArray response = connection.readUntilClosed(2000, &closed);
    QCOMPARE(statusOf(response), status);
    QVERIFY(closed);
    QVERIFY(Json::parse(bodyOf(response)).has_value());
}

void TestServiceHardening::pipelinedRequestsAreAllAnswered() {
    RawConnection connection("127.0.0.1", m_service->port());
    const QByteArray me = "GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_aliceToken.toLatin1() + "\r\n";
    QVERIFY(
        connection.send(me + "\r\n" + "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + me + "Connection: close\r\n\r\n"));
    bool closed = false;
    const QByteArray all = connection.readUntilClosed(5000, &closed);
    QVERIFY(closed);
    QCOMPARE(all.count("HTTP/1.1 200 "), 2);
    QCOMPARE(all.count("HTTP/1.1 404 "), 1);
    QVERIFY(all.indexOf("404") > all.indexOf("200") && all.lastIndexOf("200") > all.indexOf("404"));
}

void TestServiceHardening::formBodiesHaveTheJsonLimit() {
    const QByteArray auth = "Authorization: Bearer " + m_aliceToken.toLatin1() + "\r\n";
    auto postForm = [&](const QByteArray& form) {
        RawConnection connection("127.0.0.1", m_service->port());
        connection.send("POST /rate_session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        QByteArray::number(form.size()) + "\r\n\r\n" + form);
        return connection.readResponse(10000);
    };
    const QByteArray before = m_service->cli({"ratings"}).out;
    // Well under the 1 MB limit of every body, though over 8 KB.
    const QByteArray ok = postForm("note=" + QByteArray(9000, 'x') + "&rating=4");
    QCOMPARE(statusOf(ok), 200);
    QVERIFY(m_service->cli({"ratings"}).out.mid(before.size()).endsWith(" alice 4\n"));

    const QByteArray tooLarge = postForm("rating=4&note=" + QByteArray(1100000, 'x'));
    QCOMPARE(statusOf(tooLarge), 413);
    QCOMPARE(Json::parse(bodyOf(tooLarge))->operator[](u"detail").toString(),
             QString("Request body is larger than 1 MB"));
}

void TestServiceHardening::refusedClientStillSendingReadsTheAnswer_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("over the upload limit")
        << QByteArray("POST /api/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                      "Content-Length: 28311552\r\n\r\n")
        << 413 << "Request body is too large";
    // Refused from the head: the body is never read, let alone held.
    QTest::newRow("upload with a wrong token")
        << QByteArray("POST /api/transcribe HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer 0123abcd\r\n"
                      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 26000000\r\n\r\n")
        << 401 << "Invalid or expired token";
    QTest::newRow("upload without a token")
        << QByteArray("POST /api/transcribe HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 26000000\r\n\r\n")
        << 401 << "Not authenticated";
    QTest::newRow("sign-in over its own limit")
        << QByteArray("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 26000000\r\n\r\n")
        << 413 << "Request body is larger than 1 MB";
}

void TestServiceHardening::refusedClientStillSendingReadsTheAnswer() {
    QFETCH(QByteArray, head);
    QFETCH(int, status);
    QFETCH(QString, detail);
    RawConnection connection("127.0.0.11", m_service->port());
    QVERIFY(connection.send(head + QByteArray(1024 * 1024, 'x')));
    // The answer comes before the body is through; the client, unaware, sends on.
    QVERIFY2(connection.waitReadable(10000), "no answer to the request head");
    QVERIFY2(connection.send(QByteArray(4 * 1024 * 1024, 'x')), "the connection broke while the client was sending");
    const QByteArray response = connection.readResponse(10000);
    QCOMPARE(statusOf(response), status);
    const auto body = Json::parse(bodyOf(response));
    QVERIFY2(body.has_value(), response.constData());
    QCOMPARE((*body)[u"detail"].toString(), detail);
}

void TestServiceHardening::bodiesInFlightAreBounded() {
    // Many signed-in clients start 16 MB questions at once and send their bodies slowly.
    const QByteArray head = "POST /api/ask HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_aliceToken.toLatin1() +
                            "\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n{";
    std::vector<std::unique_ptr<RawConnection>> senders;
    std::vector<pollfd> fds;
    for (int i = 0; i < 8; ++i) {
        senders.push_back(std::make_unique<RawConnection>("127.0.0.13", m_service->port()));
        QVERIFY(senders.back()->isOpen());
        QVERIFY(senders.back()->send(head));
        fds.push_back(pollfd{senders.back()->fd(), POLLIN, 0});
    }
    // Those past what the service holds at once are told to come back, without being read.
    QVERIFY2(::poll(fds.data(), fds.size(), 10000) > 0, "every request is waiting for its body");
    const auto refused = std::find_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
    const QByteArray response = senders[static_cast<std::size_t>(refused - fds.begin())]->readResponse(10000);
    QCOMPARE(statusOf(response), 503);
    QVERIFY2(response.contains("\r\nRetry-After: "), response.constData());
    QCOMPARE(Json::parse(bodyOf(response))->operator[](u"detail").toString(),
             QString("The service is busy; try again shortly"));

    // Once they are gone, a large question is taken again.
    senders.clear();
    const QByteArray padded =
        Json(JsonObject{{"model", "m"}, {"messages", lectaro::util::JsonArray{}}, {"pad", QString(2000000, 'x')}})
            .dump();
    const QByteArray auth = "Authorization: Bearer " + m_aliceToken.toLatin1() + "\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(httpFrom("127.0.0.13", m_service->port(), "POST", "/api/ask", padded, auth)),
                              422, 20000);
}

void TestServiceHardening::longAudioIsRefused() {
    const auto result = ServiceClient(m_service->url()).withToken(m_aliceToken).transcribe(noiseWav(61, 1), "en");
    QCOMPARE(why(result), QString("Audio is longer than 60 seconds; send shorter recordings"));
    QVERIFY(m_service->waitForOutput("POST /api/transcribe 413 "));
}

void TestServiceHardening::oneUserDoesNotStallTheOthers() {
    const QString url = m_service->url();
    const QString alice = m_aliceToken;
    const QByteArray longClip = longSpeechWav(m_speech, 10);
    auto busy =
        std::async(std::launch::async, [=] { return ServiceClient(url).withToken(alice).transcribe(longClip, "en"); });

    // While alice's long recording is decoded, her next one is turned away at once...
    QTRY_VERIFY_WITH_TIMEOUT(isBusy(alice, url), 20000);
    QCOMPARE(why(ServiceClient(url).withToken(alice).transcribe(noiseWav(1, 3), "en")),
             QString("A transcription for this account is still running; send one recording at a time"));
    // ...and bob's clip does not wait for hers.
    const auto bobs = ServiceClient(url).withToken(m_bobToken).transcribe(noiseWav(5, 4), "en");
    QVERIFY2(bobs.ok(), qPrintable(why(bobs)));
    QVERIFY(busy.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    busy.wait();
}

void TestServiceHardening::decoderForgetsEarlierRequests() {
    const QByteArray& speech = m_speech;
    ServiceProcess service;
    QVERIFY(service.addUser("carol", "carol's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString token = tokenFor(service, "carol", "carol's password");
    const auto alone = ServiceClient(service.url()).withToken(token).transcribe(speech, "en");
    QVERIFY2(alone.ok(), qPrintable(why(alone)));
    QVERIFY2(alone.value().text.contains("history"), qPrintable(alone.value().text));

    for (quint32 seed = 10; seed < 13; ++seed)
        QVERIFY(ServiceClient(service.url()).withToken(token).transcribe(noiseWav(5, seed), "en").ok());
    const auto afterNoise = ServiceClient(service.url()).withToken(token).transcribe(speech, "en");
    QVERIFY2(afterNoise.ok(), qPrintable(why(afterNoise)));
    QCOMPARE(afterNoise.value().text, alone.value().text);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::stopsPromptlyDuringTranscription() {
    ServiceProcess service;
    QVERIFY(service.addUser("dave", "dave's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString token = tokenFor(service, "dave", "dave's password");
    const QString url = service.url();
    const QByteArray longClip = longSpeechWav(m_speech, 30);
    auto busy =
        std::async(std::launch::async, [=] { return ServiceClient(url).withToken(token).transcribe(longClip, "en"); });
    QTRY_VERIFY_WITH_TIMEOUT(isBusy(token, url), 20000);

    QVERIFY2(service.stop(SIGTERM, 2000) == 0, service.output().right(600).constData());
    QVERIFY(!busy.get().ok());
}

void TestServiceHardening::decodersAreSharedFairly() {
    // One decoder for long recordings (and so one more for short ones); a request waits 3 s at most.
    // Amy's recording is the longest the service takes, so that it still holds the decoder when
    // Ben's wait ends: it decodes in about a quarter of its length, and what comes before Ben's
    // answer (Cara, Dan's short clip, Ben's 3 s) takes a small part of that on any machine.
    ConfigFile config(R"({"speech_decoders": 1, "decoder_wait_seconds": 3})");
    ServiceProcess service({"--config", config.path()});
    const QString names[] = {"amy", "ben", "cara", "dan"};
    for (const QString& name : names)
        QVERIFY(service.addUser(name, name + "'s password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString url = service.url();
    QString tokens[4];
    int i = 0;
    for (const QString& name : names)
        QVERIFY(!(tokens[i++] = tokenFor(service, name, name + "'s password")).isEmpty());
    // Amy's long recording takes the decoder (her client waits as long as it takes).
    const QByteArray amys = uploadRequest(tokens[0], longSpeechWav(m_speech, 59));
    const quint16 port = service.port();
    auto amysAnswer = std::async(std::launch::async, [=] {
        RawConnection amy("127.0.0.14", port);
        return amy.send(amys) ? amy.readResponse(180000) : QByteArray();
    });
    QTRY_VERIFY_WITH_TIMEOUT(isBusy(tokens[0], url), 20000);

    // Cara's long recording waits for the decoder; she gives up and closes the connection. Her
    // slot is hers again at once, not when the decoder would have come free.
    const QByteArray wav = longSpeechWav(m_speech, 20);
    {
        RawConnection cara("127.0.0.15", port);
        QVERIFY(cara.send(uploadRequest(tokens[2], wav)));
        QTRY_VERIFY_WITH_TIMEOUT(isBusy(tokens[2], url), 8000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!isBusy(tokens[2], url), 3000);

    // Dan's short clip does not queue behind the long ones.
    const auto dans = ServiceClient(url).withToken(tokens[3]).transcribe(m_speech, "en");
    QVERIFY2(dans.ok(), qPrintable(why(dans)));
    QVERIFY2(dans.value().text.contains("history"), qPrintable(dans.value().text));
    QVERIFY2(amysAnswer.wait_for(std::chrono::seconds(0)) != std::future_status::ready,
             "amy's recording was already done");

    // Ben's long recording finds no decoder within the limit and is told to come back.
    const auto bens = ServiceClient(url).withToken(tokens[1]).transcribe(wav, "en");
    QVERIFY2(!bens.ok() || amysAnswer.wait_for(std::chrono::seconds(0)) != std::future_status::ready,
             "amy's recording was done before Ben's wait ended, so his was decoded: the test needs a longer hold");
    QCOMPARE(why(bens), QString("Every speech decoder is busy; try again shortly"));
    QVERIFY(service.waitForOutput("POST /api/transcribe 503 "));
    const QByteArray amysResult = amysAnswer.get();
    QCOMPARE(statusOf(amysResult), 200);
    QVERIFY(bodyOf(amysResult).contains("history"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::decodersLoadingTogetherServeEveryone_data() {
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("rounds");
    QTest::newRow("3 streams") << true << 3 << 20;
    QTest::newRow("20 whole recordings") << false << 20 << 10;
}

void TestServiceHardening::decodersLoadingTogetherServeEveryone() {
    QFETCH(bool, streamed);
    QFETCH(int, clients);
    QFETCH(int, rounds);
    // Each round is a fresh service, so its decoders all load while the requests wait for them.
    ServiceProcess store;
    for (int i = 0; i < clients; ++i)
        QVERIFY(store.addUser(QStringLiteral("user%1").arg(i), "a password"));
    const QByteArray pcm = m_speech.mid(44).left(32000); // a second of speech
    QStringList tokens;
    for (int round = 0; round < rounds; ++round) {
        ServiceProcess service;
        service.shareStoreWith(store);
        QVERIFY2(service.start(), qPrintable(service.failure()));
        for (int i = static_cast<int>(tokens.size()); i < clients; ++i) {
            tokens << tokenFor(service, QStringLiteral("user%1").arg(i), "a password");
            QVERIFY(!tokens.back().isEmpty());
        }
        // From addresses of their own: one address may hold 16 connections.
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int i = 0; i < clients; ++i) {
            const QByteArray from = "127.0.0." + QByteArray::number(100 + i);
            connections.push_back(std::make_unique<RawConnection>(from.constData(), service.port()));
            QVERIFY(connections.back()->send(streamed ? streamRequest(tokens[i], pcm)
                                                      : uploadRequest(tokens[i], wavOf(pcm))));
        }
        for (int i = 0; i < clients; ++i) {
            bool closed = false;
            const QByteArray answer = connections[static_cast<std::size_t>(i)]->readUntilClosed(120000, &closed);
            const bool answered =
                closed && statusOf(answer) == 200 && answer.contains(streamed ? "event: final" : "{\"text\": ");
            QVERIFY2(answered, qPrintable(QStringLiteral("round %1, client %2 got \"%3\"; the service wrote: %4")
                                              .arg(round)
                                              .arg(i)
                                              .arg(QString::fromLatin1(answer.left(200)))
                                              .arg(QString::fromLatin1(service.output().right(800)))));
        }
        const int exit = service.stop(SIGTERM);
        QVERIFY2(exit == 0, qPrintable(QStringLiteral("round %1: the service ended with %2 and wrote: %3")
                                           .arg(round)
                                           .arg(exit)
                                           .arg(QString::fromLatin1(service.output().right(800)))));
    }
}

void TestServiceHardening::stalledOrFailingLoadReleasesItsWaiters() {
    // A model folder whose acoustic model's feature settings are a pipe: loading a decoder stops on it
    // while the test holds it, as a load stuck on a dead network disk does. Its language model is
    // empty, so a load that gets past the pipe fails.
    const QDir installed(QStringLiteral("/usr/share/pocketsphinx/model/en-us"));
    QTemporaryDir models;
    QVERIFY(QDir(models.path()).mkdir("en-us"));
    QVERIFY(QFile::link(installed.filePath("cmudict-en-us.dict"), models.filePath("cmudict-en-us.dict")));
    QFile emptyModel(models.filePath("en-us.lm.bin"));
    QVERIFY(emptyModel.open(QIODevice::WriteOnly));
    emptyModel.close();
    const QDir acoustic(installed.filePath("en-us"));
    for (const QString& name : acoustic.entryList(QDir::Files)) {
        if (name != "feat.params")
            QVERIFY(QFile::link(acoustic.filePath(name), models.filePath("en-us/" + name)));
    }
    QFile paramsFile(acoustic.filePath("feat.params"));
    QVERIFY(paramsFile.open(QIODevice::ReadOnly));
    const QByteArray params = paramsFile.readAll();
    const QByteArray pipe = QFile::encodeName(models.filePath("en-us/feat.params"));
    QVERIFY(::mkfifo(pipe.constData(), 0600) == 0);
    ::signal(SIGPIPE, SIG_IGN); // a reader may close the pipe before it has read everything

    ConfigFile config("{\"decoder_wait_seconds\": 10, \"sphinx_model_dir\": \"" + models.path().toUtf8() + "\"}");
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("amy", "amy's password"));
    QVERIFY(service.addUser("ben", "ben's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString amy = tokenFor(service, "amy", "amy's password");
    const QString ben = tokenFor(service, "ben", "ben's password");
    // The first load has opened the pipe once a writer can open it too; it then waits for data.
    int held = -1;
    QDeadlineTimer opened(30000);
    while ((held = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && !opened.hasExpired())
        QTest::qWait(20);
    QVERIFY2(held >= 0, "no decoder load opened the model");

    // While the load hangs, a recording and a stream each get their answer when their wait ends.
    const quint16 port = service.port();
    const auto request = [port](const QByteArray& bytes) {
        return std::async(std::launch::async, [port, bytes] {
            RawConnection client("127.0.0.1", port);
            return client.send(bytes) ? client.readResponse(60000) : QByteArray();
        });
    };
    auto recording = request(uploadRequest(amy, m_speech));
    auto stream = request(streamRequest(ben, m_speech.mid(44)));
    for (auto* answer : {&recording, &stream}) {
        const QByteArray response = answer->get();
        QVERIFY2(statusOf(response) == 503,
                 answer == &stream ? "the stream got no answer" : "the recording got no answer");
        QVERIFY2(bodyOf(response).contains("Every speech decoder is busy"), bodyOf(response).constData());
    }

    // A recording waits; the load goes on, fails, and the recording is told so at once.
    recording = request(uploadRequest(amy, m_speech));
    QTRY_VERIFY_WITH_TIMEOUT(isBusy(amy, service.url()), 5000);
    // The file takes the pipe's place for whoever opens it from now on, and the load that waits on
    // the pipe gets the settings through it.
    QElapsedTimer released;
    released.start();
    const QByteArray file = QFile::encodeName(models.filePath("en-us/feat.params.file"));
    QVERIFY(QFile::link(acoustic.filePath("feat.params"), QFile::decodeName(file)));
    QVERIFY(::rename(file.constData(), pipe.constData()) == 0);
    QCOMPARE(::write(held, params.constData(), static_cast<size_t>(params.size())), ssize_t(params.size()));
    ::close(held);
    const QByteArray response = recording.get();
    QVERIFY2(statusOf(response) == 503, service.output().right(800).constData());
    QVERIFY2(bodyOf(response).contains("could not be loaded"),
             (bodyOf(response) + " after " + QByteArray::number(released.elapsed()) +
              " ms; the service wrote: " + service.output().right(600))
                 .constData());
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::lockoutStaysWithTheGuessingAddress() {
    ConfigFile config(kStrictLimits);
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("frank", "frank's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(loginFrom("127.0.0.3", service.port(), "frank", "guess"), 401);
    // The guessing address waits, even with the right password...
    QCOMPARE(loginFrom("127.0.0.3", service.port(), "frank", "frank's password"), 429);
    // ...but frank at his own machine is not refused.
    QCOMPARE(loginFrom("127.0.0.4", service.port(), "frank", "frank's password"), 200);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::sharedAddressKeepsItsKnownUsers() {
    ConfigFile config(kStrictLimits);
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("grace", "grace's password"));
    QVERIFY(service.addUser("heidi", "heidi's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QCOMPARE(loginFrom("127.0.0.5", service.port(), "grace", "grace's password"), 200);

    // Someone on the same address guesses across many names (6 allowed here).
    for (int i = 0; i < 6; ++i)
        QCOMPARE(loginFrom("127.0.0.5", service.port(), QString("guess%1").arg(i), "guess"), 401);
    // New names from that address wait; grace, who signed in from there before, does not.
    QCOMPARE(loginFrom("127.0.0.5", service.port(), "heidi", "heidi's password"), 429);
    QCOMPARE(loginFrom("127.0.0.5", service.port(), "grace", "grace's password"), 200);
    QCOMPARE(loginFrom("127.0.0.6", service.port(), "heidi", "heidi's password"), 200);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::parallelGuessesGetOnlyTheAllowedChecks() {
    ConfigFile config(kStrictLimits);
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("ivan", "ivan's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    std::atomic<int> refusedPassword{0};
    std::atomic<int> throttled{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 50; ++i) {
        guessers.emplace_back([&, i] {
            const int status = loginFrom("127.0.0.7", service.port(), "ivan", QString("guess %1").arg(i));
            if (status == 401)
                ++refusedPassword;
            else if (status == 429)
                ++throttled;
        });
    }
    for (auto& guesser : guessers)
        guesser.join();
    QCOMPARE(refusedPassword.load(), 3); // exactly the free failures got their password checked
    QCOMPARE(throttled.load(), 47);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::unlockAndNewPasswordLiftTheDelay() {
    ConfigFile config(kStrictLimits);
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("judy", "judy's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    auto lockOut = [&] {
        for (int i = 0; i < 3; ++i)
            loginFrom("127.0.0.8", service.port(), "judy", "guess");
        return loginFrom("127.0.0.8", service.port(), "judy", "judy's password");
    };
    QCOMPARE(lockOut(), 429);
    const CliRun unlock = service.cli({"user", "unlock", "judy"});
    QCOMPARE(unlock.exitCode, 0);
    QCOMPARE(loginFrom("127.0.0.8", service.port(), "judy", "judy's password"), 200);
    QCOMPARE(service.cli({"user", "unlock", "nobody"}).exitCode, 1);

    QCOMPARE(lockOut(), 429);
    QCOMPARE(service.cli({"user", "passwd", "judy"}, "judy's new password\n").exitCode, 0);
    QCOMPARE(loginFrom("127.0.0.8", service.port(), "judy", "judy's new password"), 200);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::codeRequestsDoNotLockOutOthers() {
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QString lastId;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray response = httpFrom("127.0.0.9", service.port(), "POST", "/tg-auth/start", "{}");
        QCOMPARE(statusOf(response), 200);
        lastId = Json::parse(bodyOf(response))->operator[](u"auth_id").toString();
    }
    const auto someoneElse = ServiceClient(service.url()).startTelegramLogin();
    QVERIFY2(someoneElse.ok(), qPrintable(why(someoneElse)));
    QCOMPARE(ServiceClient(service.url()).checkTelegramLogin(someoneElse.value().authId).value().status,
             QString("pending"));
    QCOMPARE(ServiceClient(service.url()).checkTelegramLogin(lastId).value().status, QString("pending"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::fullDiskStillCountsFailures() {
    ConfigFile config(kStrictLimits);
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("mallory", "mallory's password"));
    // Files may not grow past 256 KB: once the journal reaches it, every write fails as on a
    // full disk (and the process is told so by an error, not the default signal).
    service.setChildSetup([] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString token = tokenFor(service, "mallory", "mallory's password");
    QVERIFY(!token.isEmpty());
    int stored = 0;
    while (stored < 1000 && post(service.url(), "/rate_session?rating=3", token).ok())
        ++stored;
    QVERIFY2(stored < 1000, "the file never filled up");

    for (int i = 0; i < 3; ++i)
        QCOMPARE(loginFrom("127.0.0.10", service.port(), "mallory", "guess"), 401);
    QCOMPARE(loginFrom("127.0.0.10", service.port(), "mallory", "guess"), 429);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::databaseOutageNeitherSignsOutNorCounts() {
    if (!ServiceProcess::usesPostgres())
        QSKIP("the database is taken away under the service only with PostgreSQL");
    ConfigFile config(kStrictLimits);
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("oscar", "oscar's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString token = tokenFor(service, "oscar", "oscar's password");
    QVERIFY(!token.isEmpty());

    const QString name = service.databaseUrl().section('/', 3).section('?', 0, 0);
    auto allowConnections = [&](bool allow) {
        QString error;
        const bool done =
            service.execSql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS " +
                                (allow ? QString("true") : QString("false")),
                            &error, true) &&
            (allow ||
             service.execSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'",
                             &error, true));
        return done ? QString() : error;
    };
    QString error = allowConnections(false);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // More attempts than the limit allows, right and wrong: each is told to try again.
    for (const QString& password : QStringList{"oscar's password", "guess", "guess", "guess", "oscar's password"}) {
        const QByteArray body = Json(JsonObject{{"username", "oscar"}, {"password", password}}).dump();
        const QByteArray response = httpFrom("127.0.0.12", service.port(), "POST", "/login", body);
        QCOMPARE(statusOf(response), 503);
        QCOMPARE(Json::parse(bodyOf(response))->operator[](u"detail").toString(),
                 QString("The database cannot be reached; try again shortly"));
    }
    QCOMPARE(why(ServiceClient(service.url()).withToken(token).account()),
             QString("The database cannot be reached; try again shortly"));
    error = allowConnections(true);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Nothing was counted: the session holds, and the address has its three free failures.
    QVERIFY(ServiceClient(service.url()).withToken(token).account().ok());
    QCOMPARE(loginFrom("127.0.0.12", service.port(), "oscar", "oscar's password"), 200);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(loginFrom("127.0.0.12", service.port(), "oscar", "guess"), 401);
    QCOMPARE(loginFrom("127.0.0.12", service.port(), "oscar", "guess"), 429);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceHardening::dataFolderPermissions() {
    QTemporaryDir root;
    const QString binary = ServiceProcess::binary();
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto run = [&](const QString& data) {
        return lectaro::test::runProcess(binary, {"--data", data, "user", "list"}, env);
    };

    // A shared folder is neither changed nor used.
    const QString shared = root.filePath("shared");
    QVERIFY(QDir().mkdir(shared));
    QCOMPARE(::chmod(shared.toLocal8Bit().constData(), 01777), 0);
    CliRun result = run(shared);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("can be opened by other users (mode 1777)"), result.err.constData());
    struct stat st {};
    QCOMPARE(::stat(shared.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 01777u);
    QVERIFY(!QFile::exists(shared + "/service.db"));

    // A folder the service makes is its owner's only.
    const QString fresh = root.filePath("fresh/data");
    QCOMPARE(run(fresh).exitCode, 0);
    QCOMPARE(::stat(fresh.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);

    // A database others can read is refused.
    QCOMPARE(::chmod((fresh + "/service.db").toLocal8Bit().constData(), 0644), 0);
    result = run(fresh);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("service.db can be read by other users (mode 0644)"), result.err.constData());
}

void TestServiceHardening::releaseBuildMakesNoCoreDumps() {
#ifndef NDEBUG
    QSKIP("debug builds keep core dumps");
#endif
    ServiceProcess service;
    service.setChildSetup([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
    });
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QFile limits(QString("/proc/%1/limits").arg(service.pid()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    static const QRegularExpression core(QStringLiteral("Max core file size\\s+0\\s+0\\s"));
    QVERIFY2(core.match(QString::fromLatin1(limits.readAll())).hasMatch(), "core dumps are still allowed");
    QCOMPARE(service.stop(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestServiceHardening)
#include "test_service_hardening.moc"
