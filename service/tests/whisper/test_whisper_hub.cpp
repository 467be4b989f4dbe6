// Models by name from a hub that misbehaves: a loopback server speaks the hub's /resolve/ protocol
// and breaks it on purpose (a dropped connection, a wrong hash, a refusal, a redirect to another
// host, silence), and the cache must end up complete and checked, or with a clear message and
// nothing half-written in use.
#include "HubCache.h"

#include "support/ProcessRun.h"
#include "support/RecordingHttpServer.h"
#include "support/WaitFor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using lectaro::test::RecordingHttpServer;
using lectaro::whisper::FetchProgress;
using lectaro::whisper::HubCache;
using lectaro::whisper::HubSettings;
using lectaro::whisper::ModelFiles;
using Request = RecordingHttpServer::Request;
using Response = RecordingHttpServer::Response;
namespace fs = std::filesystem;

namespace {

// Contains one slash, which matters in two places: answer() matches owner and name as a pair, and
// the cache folder turns the slash into two dashes, as repoDir() spells out by hand. A change here
// needs the same change there and in the expected messages.
const QByteArray kRepo = "acme/whisper-mini";
// How a case of modelsThatCannotBeHad prepares the hub.
enum Setup { None, Offline, NoWeights, Refused, RefusedWithToken, Unreachable, Garbled, PathInEtag };
// The one commit the fake hub has. answer() accepts only "main" and this hash as a revision, and
// the snapshot folder, refs/main and the .no_exist folder are all checked against it.
const QByteArray kCommit = "4f1c0ffee0ddba11deadbeef0123456789abcdef";
// 1048576 bytes, the point where the broken answers stop. It has to stay below the size of the
// weights, so FakeHub derives their size from it: about three times this value.
constexpr int kCut = 1 << 20;

// A safetensors file: one F32 tensor of `floats` values, header padded to 8 bytes as writers do.
QByteArray safetensors(int floats) {
    // The shape counts values while the offsets count bytes, hence the factor 4 for F32. For the
    // hub's 787432 floats the header ends in [0,3149728] and is 65 characters long.
    QByteArray header = "{\"w\":{\"dtype\":\"F32\",\"shape\":[" + QByteArray::number(floats) +
                        "],\"data_offsets\":[0," + QByteArray::number(floats * 4) + "]}}";
    // Spaces are legal after the JSON, so padding leaves its meaning alone. The 65 characters of
    // the hub's file become 72.
    while (header.size() % 8 != 0)
        header += ' ';
    // The format starts with the header's length as a 64-bit little-endian number, written byte by
    // byte so that the host's byte order plays no part. A length of 72 gives 0x48 and seven zero
    // bytes, and the hub's file comes to 8 + 72 + 3149728 = 3149808 bytes.
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((static_cast<quint64>(header.size()) >> (8 * i)) & 0xFF);
    out += header;
    QByteArray data(floats * 4, '\0');
    // i * 131 alone repeats every 256 bytes, and kCut is a multiple of 256, so a part joined at a
    // wrong offset could look right. The i / 977 term shifts the pattern as it goes on and makes
    // such a mistake change the content and its hash.
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return out + data;
}

// Git hashes a blob as the word "blob", the size in decimal, a NUL and then the content, so this
// differs from a plain SHA-1 of the file. The NUL is added as a char, because a "\0" literal would
// end at once and add nothing.
QByteArray gitSha1(const QByteArray& content) {
    return QCryptographicHash::hash("blob " + QByteArray::number(content.size()) + '\0' + content,
                                    QCryptographicHash::Sha1)
        .toHex();
}

// Lower-case hex, 64 characters, used unchanged as the ETag of a large file and as its blob's
// name.
QByteArray sha256(const QByteArray& content) {
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// A file that cannot be opened reads as empty. Comparing with content that is not empty therefore
// also proves that the file exists.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held, and fails if the folder is not there, as QFile creates no folders.
// A short write counts as a failure too.
bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds the header block only. `length` is what the answer announces and need not be what
// follows: a HEAD answer announces a body it does not carry, and a cut answer announces more than
// it sends.
QByteArray head(int status, const QList<QPair<QByteArray, QByteArray>>& headers, qint64 length) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    return out;
}

// Wraps complete HTTP bytes, status line included, so that a test can cut or alter the answer at
// any byte before it is sent.
Response raw(const QByteArray& bytes) {
    Response r;
    r.raw = bytes;
    return r;
}

// The hub's side of /{repo}/resolve/{revision}/{file}, as huggingface.co answers it: HEAD gives
// X-Repo-Commit, the ETag (the SHA-256 for large files) and the size; GET serves the file and
// honours "Range: bytes=N-". A fault hook may answer a GET instead.
class FakeHub {
public:
    struct File {
        QByteArray content;
        bool large = false; // stored with LFS: its ETag is its SHA-256
    };
    using Fault = std::function<std::optional<Response>(const Request&, const QByteArray& file, int getNumber)>;

    // There is no tokenizer.json, so the fetch also meets a file the revision lacks. Only the
    // weights are marked large, which gives them a SHA-256 ETag while the other three get a git
    // hash. The handler keeps `this`; the mutex member stops the class from being copied or moved,
    // so that address stays good.
    FakeHub() {
        m_files["config.json"] = {R"({"model_type": "whisper", "d_model": 8})", false};
        m_files["vocab.json"] = {R"({"a": 0, "b": 1, "ab": 2})", false};
        m_files["merges.txt"] = {"#version: 0.2\na b\n", false};
        m_files["model.safetensors"] = {safetensors(3 * kCut / 4 + 1000), true};
        m_server.setHandler([this](const Request& r) { return answer(r); });
    }

    QString url() const { return m_server.url(); }
    RecordingHttpServer& server() { return m_server; }
    QByteArray content(const QByteArray& file) const { return m_files.value(file).content; }
    // Returned without the quotes that the HTTP header adds. The cache names blobs by this value,
    // so blob() relies on it as well. For a name the hub does not have, value() yields an empty
    // File and the result is the git hash of empty content, not an error.
    QByteArray etag(const QByteArray& file) const {
        const File f = m_files.value(file);
        return f.large ? sha256(f.content) : gitSha1(f.content);
    }
    // m_files has no lock, so the tests call this before the first request. Later HEAD requests
    // for the file get 404 with EntryNotFound.
    void remove(const QByteArray& file) { m_files.remove(file); }
    // Replaces the earlier hook, but does not reset the GET counters: a hook set in the middle of
    // a test sees numbers that go on from the GETs already served.
    void setFault(Fault fault) {
        std::lock_guard lock(m_mutex);
        m_fault = std::move(fault);
    }
    // Large files are answered with a redirect to this server (a CDN), as the real hub does.
    void setCdn(RecordingHttpServer* cdn) {
        // The pointer is borrowed, so the server has to live as long as requests can be redirected
        // to it. Its handler takes the last part of the path, the hash in /cdn/<hash>, and serve()
        // turns that back into a file name.
        m_cdn = cdn;
        cdn->setHandler([this](const Request& r) { return serve(r, r.path.mid(r.path.lastIndexOf('/') + 1)); });
    }
    // Every request without "Authorization: Bearer <token>" is refused with 401 (a gated model).
    void requireToken(const QByteArray& token) { m_requiredToken = token; }
    // Requests for the repository answer 307 to this name first (a renamed repository).
    void setOldName(const QByteArray& oldName) { m_oldName = oldName; }

    // Sees only what reached the hub itself; downloads from the CDN are in that server's own list.
    // The slash before the name keeps a longer name with the same ending from matching.
    QList<Request> gets(const QByteArray& file) const {
        QList<Request> out;
        for (const Request& r : m_server.requests())
            if (r.method == "GET" && r.path.endsWith("/" + file))
                out.append(r);
        return out;
    }
    int count(const QByteArray& method) const {
        int n = 0;
        // The comparison is a bool that adds 0 or 1.
        for (const Request& r : m_server.requests())
            n += r.method == method;
        return n;
    }

private:
    // The order of the checks is the order in which a request can fail: token, old name,
    // repository, revision, file. With a required token, a request without it gets 401 even for a
    // repository that does not exist. HEAD is answered here, and other methods go on to serve().
    Response answer(const Request& r) {
        // Captures the repository, the revision and the file. The optional scheme and host at the
        // front let a request that came by way of a proxy, with a whole URL as its target, match
        // the same route.
        static const QRegularExpression route(QStringLiteral("^(?:http://[^/]+)?/([^/]+/[^/]+)/resolve/([^/]+)/(.+)$"));
        const auto m = route.match(QString::fromUtf8(r.path));
        if (!m.hasMatch())
            return raw(head(404, {}, 0));
        const QByteArray repo = m.captured(1).toUtf8();
        const QByteArray file = m.captured(3).toUtf8();
        if (!m_requiredToken.isEmpty() && r.header("Authorization") != "Bearer " + m_requiredToken)
            return raw(head(401, {{"X-Error-Message", "Access to model " + repo + " is restricted"}}, 0));
        if (!m_oldName.isEmpty() && repo == m_oldName)
            return raw(head(307, {{"Location", "/" + kRepo + "/resolve/" + m.captured(2).toUtf8() + "/" + file}}, 0));
        if (repo != kRepo)
            return raw(
                head(404, {{"X-Error-Code", "RepositoryNotFound"}, {"X-Error-Message", "Repository not found"}}, 0));
        if (m.captured(2) != QLatin1String("main") && m.captured(2).toUtf8() != kCommit)
            return raw(head(404, {{"X-Error-Code", "RevisionNotFound"}}, 0));
        // The 404 for a missing file still names the commit, so a client can record the absence
        // under that revision. The 404s for an unknown repository or revision carry no commit.
        if (!m_files.contains(file))
            return raw(head(404, {{"X-Error-Code", "EntryNotFound"}, {"X-Repo-Commit", kCommit}}, 0));
        const File f = m_files.value(file);
        if (r.method == "HEAD") {
            if (f.large && m_cdn) {
                // The plain ETag is the hash of something else on purpose, and the Content-Length
                // is 0. A client has to take X-Linked-Etag and X-Linked-Size; with the plain ETag,
                // the downloaded weights would fail their check.
                return raw(head(302,
                                {{"Location", m_cdn->url().toUtf8() + "/cdn/" + etag(file)},
                                 {"X-Repo-Commit", kCommit},
                                 {"ETag", "\"" + gitSha1("pointer") + "\""},
                                 {"X-Linked-Etag", "\"" + etag(file) + "\""},
                                 {"X-Linked-Size", QByteArray::number(f.content.size())}},
                                0));
            }
            // The Content-Length is the size of the file although no body follows, which is how
            // HEAD tells the client how much to expect.
            return raw(head(200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"" + etag(file) + "\""}}, f.content.size()));
        }
        // A GET sent to the hub is served here even when a CDN is set. Only a client that uses the
        // Location from the HEAD answer reaches the CDN, which is what tokenGoesToTheHubOnly
        // counts.
        return serve(r, file);
    }

    // Shared by the hub and the CDN, so `file` may be a name or a hash. It is taken by value
    // because the loop replaces a hash by the name it belongs to; a plain name matches no hash and
    // stays as it is.
    Response serve(const Request& r, QByteArray file) {
        // The CDN names files by their hash.
        for (auto it = m_files.begin(); it != m_files.end(); ++it)
            if (etag(it.key()) == file)
                file = it.key();
        Fault fault;
        int number = 0;
        {
            // The lock covers the hook and the counters, and the hook is copied so that it runs
            // after the lock is released. A slow hook then holds up neither other requests nor
            // setFault(). The first GET of a file has number 1.
            std::lock_guard lock(m_mutex);
            fault = m_fault;
            number = ++m_getCount[file];
        }
        if (fault) {
            // An empty optional means the hook has no objection, and the file is served as usual.
            if (auto response = fault(r, file, number))
                return *response;
        }
        const QByteArray content = m_files.value(file).content;
        return rangeAnswer(r, content, content);
    }

public:
    // The file as the hub sends it, from the Range asked for; `sent` may differ from `content`
    // (a damaged copy) or be shorter (a connection that drops).
    static Response rangeAnswer(const Request& r, const QByteArray& content, const QByteArray& sent) {
        // "bytes=1048576-" has 14 characters; dropping the 6 in front and the dash leaves 7
        // digits. Without a header, or with another form of range such as "bytes=0-99", `from`
        // stays 0 and the whole file is sent.
        const QByteArray range = r.header("Range");
        qint64 from = 0;
        if (range.startsWith("bytes=") && range.endsWith("-"))
            from = range.mid(6, range.size() - 7).toLongLong();
        // A start at or past the end cannot be satisfied. The test for from > 0 keeps an empty
        // file asked for without a Range from ending up here.
        if (from >= content.size() && from > 0)
            return raw(head(416, {{"Content-Range", "bytes */" + QByteArray::number(content.size())}}, 0));
        // For the weights of 3149808 bytes and a start at 1048576 this announces "bytes
        // 1048576-3149807/3149808" and a length of 2101232. The figures come from `content` and
        // the body from `sent`, so a short `sent` leaves the client waiting for bytes that do not
        // come.
        if (from > 0)
            return raw(head(206,
                            {{"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                                   QByteArray::number(content.size() - 1) + "/" +
                                                   QByteArray::number(content.size())}},
                            content.size() - from) +
                       sent.mid(from));
        return raw(head(200, {{"Accept-Ranges", "bytes"}}, content.size()) + sent);
    }

private:
    RecordingHttpServer m_server;
    // Null means that the hub serves its large files itself.
    RecordingHttpServer* m_cdn = nullptr;
    QByteArray m_oldName;
    QByteArray m_requiredToken;
    QMap<QByteArray, File> m_files;
    // Guards m_fault and m_getCount only. The other settings have no lock and are made before the
    // requests that depend on them.
    std::mutex m_mutex;
    Fault m_fault;
    // Counted per file name, after a CDN hash has been turned back into its name, and kept for the
    // life of the hub.
    QMap<QByteArray, int> m_getCount;
};

} // namespace

// Each test gets its own hub and its own empty cache from init(). Most tests drive HubCache
// directly with settings(); those about the program's output, its environment or its sudden end
// start the service's binary instead. What is on disk is then compared with what the hub holds,
// and the hub's request list shows what was asked for and from which byte.
class TestWhisperHub : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> m_hub;
    // The folder is deleted with this object, so a cache lasts for one test or one data row.
    std::unique_ptr<QTemporaryDir> m_cache;

    // The timeouts are generous so that a slow machine does not fail a test; a test about silence
    // shortens just the one it needs. With retries at 0 a dropped connection ends the fetch, which
    // is how a test leaves a partial file behind.
    HubSettings settings(int retries = 2) const {
        HubSettings s;
        s.endpoint = m_hub->url().toStdString();
        s.cacheDir = m_cache->path().toStdString();
        s.retries = retries;
        s.etagTimeoutSeconds = 30;
        s.downloadTimeoutSeconds = 30;
        return s;
    }
    QString repoDir() const { return m_cache->filePath("models--acme--whisper-mini"); }
    // Derived from what the hub holds now, so it points to the right blob only while the file is
    // still on the hub.
    QString blob(const QByteArray& file) const { return repoDir() + "/blobs/" + QString::fromUtf8(m_hub->etag(file)); }
    QString snapshot() const { return repoDir() + "/snapshots/" + QString::fromUtf8(kCommit); }

    // Makes a new HubCache for each call, so nothing but the folder on disk carries over from one
    // fetch to the next. The empty braces mean that no progress is reported.
    std::optional<ModelFiles> fetch(const HubSettings& s, std::string* error) const {
        return HubCache(s).fetch(kRepo.toStdString(), {}, error);
    }
    // The cache holds no file that is being written or was refused.
    QStringList leftovers() const {
        // A blobs folder that does not exist gives an empty list and so passes. A refused file
        // kept under its final name would not show here, which is why the tests look at blob()
        // separately.
        QStringList out;
        const QDir blobs(repoDir() + "/blobs");
        for (const QString& name : blobs.entryList(QDir::Files))
            if (name.endsWith(QLatin1String(".incomplete")))
                out << name;
        return out;
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. The new objects replace the
    // old ones, which ends the previous server and deletes the previous cache.
    void init() {
        m_hub = std::make_unique<FakeHub>();
        m_cache = std::make_unique<QTemporaryDir>();
        QVERIFY(m_hub->server().isListening());
        QVERIFY(m_cache->isValid());
    }

    void downloadsIntoTheHubLayout() {
        std::string error;
        std::vector<FetchProgress> progress;
        const auto files = HubCache(settings())
                               .fetch(
                                   kRepo.toStdString(), [&](const FetchProgress& p) { progress.push_back(p); }, &error);
        QVERIFY2(files, error.c_str());
        QVERIFY(files->downloaded);
        QCOMPARE(QString::fromStdString(files->folder.string()), snapshot());
        QCOMPARE(QByteArray::fromStdString(files->commit), kCommit);
        // Compared byte for byte: the file holds the 40 characters of the commit and no newline.
        QCOMPARE(readAll(repoDir() + "/refs/main"), kCommit);
        for (const QByteArray file : {"config.json", "vocab.json", "merges.txt", "model.safetensors"}) {
            const QString link = snapshot() + "/" + QString::fromUtf8(file);
            QVERIFY2(QFileInfo(link).isSymLink(), file.constData());
            // The link is relative: two steps up from snapshots/<commit> lead to the repository's
            // folder, and from there into blobs. The cache can therefore be moved as a whole
            // without breaking it.
            QCOMPARE(QString::fromStdString(fs::read_symlink(link.toStdString()).string()),
                     "../../blobs/" + QString::fromUtf8(m_hub->etag(file)));
            QCOMPARE(readAll(blob(file)), m_hub->content(file));
        }
        // Files the revision lacks are remembered where the hub's client looks.
        QVERIFY(QFileInfo::exists(repoDir() + "/.no_exist/" + QString::fromUtf8(kCommit) + "/tokenizer.json"));
        QVERIFY(leftovers().isEmpty());
        QVERIFY(!progress.empty());
        // Progress has to end exactly at its total, and the total is the sum of all four files
        // rather than of the last one.
        QCOMPARE(progress.back().done, progress.back().total);
        QCOMPARE(progress.back().total,
                 static_cast<std::uint64_t>(m_hub->content("model.safetensors").size() +
                                            m_hub->content("config.json").size() + m_hub->content("vocab.json").size() +
                                            m_hub->content("merges.txt").size()));

        // Complete in the cache: the hub is asked for the revision, nothing is downloaded again.
        m_hub->server().clearRequests();
        const auto again = fetch(settings(), &error);
        QVERIFY2(again, error.c_str());
        QVERIFY(!again->downloaded);
        // HEAD requests are allowed here, as the cache still asks which commit "main" stands for.
        QCOMPARE(m_hub->count("GET"), 0);
    }

    void worksWithoutTheHubOnceComplete_data() {
        QTest::addColumn<bool>("offline");
        QTest::newRow("HF_HUB_OFFLINE") << true;
        QTest::newRow("hub unreachable") << false;
    }
    void worksWithoutTheHubOnceComplete() {
        QFETCH(bool, offline);
        std::string error;
        QVERIFY2(fetch(settings(), &error), error.c_str());
        m_hub->server().clearRequests();
        HubSettings s = settings();
        s.offline = offline;
        // The new endpoint refuses connections. In the offline row the endpoint still leads to the
        // working hub, so there the count of 0 requests below proves that the setting alone kept
        // the cache from asking.
        if (!offline)
            s.endpoint = RecordingHttpServer::refusingUrl().toStdString();
        const auto files = fetch(s, &error);
        QVERIFY2(files, error.c_str());
        QCOMPARE(QString::fromStdString(files->folder.string()), snapshot());
        QCOMPARE(m_hub->server().requestCount(), 0);
        if (!offline) {
            // The fallback to the cached copy succeeds, but it has to be reported in exactly one
            // note.
            QCOMPARE(files->notes.size(), std::size_t(1));
            QVERIFY2(files->notes[0].find("using the copy in the cache") != std::string::npos, files->notes[0].c_str());
        }
        // The service's start needs no network either.
        QVERIFY2(HubCache(s).locate(kRepo.toStdString(), true, &error), error.c_str());
    }

    // Each message is a part that the error has to contain. %hub stands for the server's address,
    // which differs from run to run and is filled in by the test.
    void modelsThatCannotBeHad_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("offline, not cached") << QString::fromUtf8(kRepo) << int(Offline)
                                             << "HF_HUB_OFFLINE is set and acme/whisper-mini is not in the model cache";
        QTest::newRow("no such model") << "acme/other" << int(None)
                                       << "the hub %hub has no model acme/other (HTTP 404)";
        QTest::newRow("pickle weights only")
            << QString::fromUtf8(kRepo) << int(NoWeights)
            << "acme/whisper-mini has no model.safetensors on the hub; lectaro-service loads safetensors weights only";
        QTest::newRow("refused, no token") << QString::fromUtf8(kRepo) << int(Refused)
                                           << "(HTTP 401) (Access to model acme/whisper-mini is restricted): the model "
                                              "may be private or gated; set HF_TOKEN";
        QTest::newRow("refused, with a token")
            << QString::fromUtf8(kRepo) << int(RefusedWithToken) << "check that HF_TOKEN may read this model";
        QTest::newRow("unreachable, not cached")
            << QString::fromUtf8(kRepo) << int(Unreachable) << "and acme/whisper-mini is not complete in the cache";
        QTest::newRow("answer without ETag")
            << QString::fromUtf8(kRepo) << int(Garbled) << "has no usable ETag or X-Repo-Commit";
        QTest::newRow("ETag that names a path")
            << QString::fromUtf8(kRepo) << int(PathInEtag) << "has no usable ETag or X-Repo-Commit";
        // "whisper base" has no slash and a space, and the next name is an absolute path. Neither
        // is taken for a hub name, so the error has to speak of a folder.
        QTest::newRow("neither a name nor a folder") << "whisper base" << int(None) << "no model folder whisper base";
        QTest::newRow("folder that does not exist") << "/nonexistent/whisper" << int(None) << "no model folder";
    }
    void modelsThatCannotBeHad() {
        QFETCH(QString, name);
        QFETCH(int, setup);
        QFETCH(QString, message);
        message.replace(QLatin1String("%hub"), m_hub->url());
        HubSettings s = settings();
        // Setup values that need no preparation fall to the default. A handler set here replaces
        // the whole of answer(), so those rows see the same reply for every file and method.
        switch (setup) {
        case Offline:
            s.offline = true;
            break;
        case NoWeights:
            m_hub->remove("model.safetensors");
            break;
        case Refused:
        case RefusedWithToken:
            m_hub->server().setHandler([](const Request&) {
                return raw(head(401, {{"X-Error-Message", "Access to model acme/whisper-mini is restricted"}}, 0));
            });
            // The token contains the word "secret" so that the check further down can tell whether
            // any of it got into the error message.
            if (setup == RefusedWithToken)
                s.token = "hf_secretsecretsecret";
            break;
        case Unreachable:
            s.endpoint = RecordingHttpServer::refusingUrl().toStdString();
            break;
        case Garbled:
            m_hub->server().setHandler([](const Request&) { return raw(head(200, {}, 0)); });
            break;
        case PathInEtag:
            // A hostile hub must not make the cache write outside its folder.
            m_hub->server().setHandler([](const Request&) {
                // From blobs/, three steps up lead to the folder that holds the cache; from
                // snapshots/<commit>/, they lead to the cache folder itself. The last two checks
                // of this test look for "escaped" in both places.
                return raw(head(200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"../../../escaped\""}}, 10));
            });
            break;
        default:
            break;
        }
        std::string error;
        const auto files = HubCache(s).fetch(name.toStdString(), {}, &error);
        QVERIFY(!files);
        QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
        QVERIFY(!QString::fromStdString(error).contains(QLatin1String("secret")));
        // A failed fetch must not record a revision, or a later start without the network would
        // take the model for present.
        QVERIFY(!QFileInfo::exists(repoDir() + "/refs/main"));
        QVERIFY(!QFileInfo::exists(snapshot() + "/model.safetensors"));
        QVERIFY(!QFileInfo::exists(m_cache->filePath("escaped")));
        QVERIFY(!QFileInfo::exists(QFileInfo(m_cache->path()).dir().filePath("escaped")));
    }

    void resumesWhereTheConnectionDropped() {
        // The first try breaks off after 1 MiB; the next one asks for the rest only.
        const QByteArray weights = m_hub->content("model.safetensors");
        m_hub->setFault([&](const Request& r, const QByteArray& file, int n) -> std::optional<Response> {
            if (file != "model.safetensors" || n != 1)
                return std::nullopt;
            Response cut = FakeHub::rangeAnswer(r, weights, weights);
            // Keeps the headers and exactly kCut bytes of the body; the 4 is the blank line that
            // ends the headers. The Content-Length still announces all 3149808 bytes, so the
            // client can tell that the answer was cut.
            cut.raw.truncate(cut.raw.indexOf("\r\n\r\n") + 4 + kCut);
            return cut;
        });
        std::string error;
        const auto files = fetch(settings(), &error);
        QVERIFY2(files, error.c_str());
        const auto gets = m_hub->gets("model.safetensors");
        QCOMPARE(gets.size(), 2);
        QVERIFY(!gets[0].hasHeader("Range"));
        // The second request starts at the exact byte where the first stopped. A start further on
        // would leave a gap, and an earlier one would load bytes again.
        QCOMPARE(gets[1].header("Range"), "bytes=" + QByteArray::number(kCut) + "-");
        QCOMPARE(readAll(blob("model.safetensors")), m_hub->content("model.safetensors"));
        QVERIFY(leftovers().isEmpty());
    }

    void continuesAnInterruptedRun_data() {
        QTest::addColumn<int>("range"); // 0 honoured, 1 ignored (a whole 200), 2 refused (416)
        QTest::newRow("server honours Range") << 0;
        QTest::newRow("server ignores Range") << 1;
        QTest::newRow("server refuses Range") << 2;
    }
    void continuesAnInterruptedRun() {
        QFETCH(int, range);
        const QByteArray weights = m_hub->content("model.safetensors");
        m_hub->setFault([&](const Request& r, const QByteArray& file, int) -> std::optional<Response> {
            if (file != "model.safetensors")
                return std::nullopt;
            Response cut = FakeHub::rangeAnswer(r, weights, weights);
            cut.raw.truncate(cut.raw.indexOf("\r\n\r\n") + 4 + kCut);
            return cut;
        });
        std::string error;
        // With no retries the first cut ends the fetch, and the part stays on disk for the next
        // run.
        QVERIFY(!fetch(settings(0), &error));
        QVERIFY2(QString::fromStdString(error).contains("broke off at 1.0 MB"), error.c_str());
        QVERIFY2(QString::fromStdString(error).contains("continued next time"), error.c_str());
        // Nothing half-written is in use: the part waits beside, the snapshot lacks the file.
        QCOMPARE(QFileInfo(blob("model.safetensors") + ".incomplete").size(), qint64(kCut));
        QVERIFY(!QFileInfo::exists(blob("model.safetensors")));
        QVERIFY(!QFileInfo::exists(snapshot() + "/model.safetensors"));
        QVERIFY(!HubCache(settings()).locate(kRepo.toStdString(), false, &error));

        m_hub->server().clearRequests();
        m_hub->setFault([&](const Request& r, const QByteArray&, int) -> std::optional<Response> {
            if (range == 2 && r.hasHeader("Range"))
                return raw(head(416, {{"Content-Range", "bytes */" + QByteArray::number(weights.size())}}, 0));
            // Dropping the headers makes rangeAnswer() send the whole file with 200. The client
            // then has to start the file afresh: adding the answer to the part it has would give 1
            // MiB too much. The hook does not look at the file name, so this row relies on the
            // small files being in the cache already.
            if (range == 1) {
                Request whole = r;
                whole.headers.clear();
                return FakeHub::rangeAnswer(whole, weights, weights);
            }
            return std::nullopt;
        });
        const auto files = fetch(settings(0), &error);
        QVERIFY2(files, error.c_str());
        const auto gets = m_hub->gets("model.safetensors");
        // After a 416 the client asks once more without a Range, even though this fetch allows no
        // retries. The other two rows need a single GET.
        QCOMPARE(gets.size(), range == 2 ? 2 : 1);
        QCOMPARE(gets[0].header("Range"), "bytes=" + QByteArray::number(kCut) + "-");
        if (range == 2)
            QVERIFY(!gets[1].hasHeader("Range"));
        QCOMPARE(readAll(blob("model.safetensors")), weights);
        QVERIFY(leftovers().isEmpty());
    }

    void resumesAfterTheProgramWasKilled() {
        // The first answer stops after 1 MiB and stays open, as a connection that hangs; the
        // program is killed there, as by a crash or a power cut.
        const QByteArray weights = m_hub->content("model.safetensors");
        m_hub->setFault([&](const Request&, const QByteArray& file, int n) -> std::optional<Response> {
            if (file != "model.safetensors" || n != 1)
                return std::nullopt;
            Response hang;
            // Announces the whole file but sends only the first MiB. The rest is due after 600000
            // ms, ten minutes, far beyond the 30 seconds the test waits, so the client hangs in
            // the middle of the body.
            hang.headers = {{"Content-Length", QByteArray::number(weights.size())}};
            hang.contentType = "application/octet-stream";
            hang.body = weights.left(kCut);
            hang.pieces = {weights.mid(kCut)};
            hang.streamIntervalMs = 600000;
            return hang;
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The fetch runs in a process of its own so that it can be killed, and so its endpoint and
        // cache come from the environment instead of from settings().
        env.insert("HF_ENDPOINT", m_hub->url());
        env.insert("HF_HUB_CACHE", m_cache->path());
        QProcess fetcher;
        fetcher.setProcessEnvironment(env);
        fetcher.start(QStringLiteral(LECTARO_SERVICE_BIN), {"model", "fetch", QString::fromUtf8(kRepo)});
        const QString partial = blob("model.safetensors") + ".incomplete";
        // Whatever stdio still buffers may be lost with the program; most of the MiB is on disk.
        const QString waited = lectaro::test::waitFor([&] { return QFileInfo(partial).size() >= kCut - 65536; }, 30000,
                                                      "1 MiB of the weights written", &fetcher);
        QVERIFY2(waited.isEmpty(), qPrintable(waited));
        // On Unix this is SIGKILL, so the program gets no chance to flush buffers or tidy up.
        fetcher.kill();
        QVERIFY(fetcher.waitForFinished(30000));
        // Measured only after the process has ended, since the file could still grow between the
        // wait and the kill. The next Range has to start at this figure, not at the 1 MiB that was
        // sent.
        const qint64 kept = QFileInfo(partial).size();
        QVERIFY(!QFileInfo::exists(snapshot() + "/model.safetensors"));

        std::string error;
        const auto files = fetch(settings(), &error);
        QVERIFY2(files, error.c_str());
        const auto gets = m_hub->gets("model.safetensors");
        QCOMPARE(gets.size(), 2);
        QCOMPARE(gets[1].header("Range"), "bytes=" + QByteArray::number(kept) + "-");
        QCOMPARE(readAll(blob("model.safetensors")), weights);
        QVERIFY(leftovers().isEmpty());
    }

    void refusesAFileThatDoesNotMatchItsHash_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("weights (SHA-256)")
            << QByteArray("model.safetensors") << "model.safetensors as downloaded does not match the hub's SHA-256";
        QTest::newRow("small file (git blob hash)")
            << QByteArray("config.json") << "config.json as downloaded does not match the hub's git SHA-1";
    }
    void refusesAFileThatDoesNotMatchItsHash() {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        const QByteArray good = m_hub->content(file);
        // Damages each GET of the file, not just the first, so that retrying cannot rescue the
        // fetch.
        m_hub->setFault([&](const Request& r, const QByteArray& f, int) -> std::optional<Response> {
            if (f != file)
                return std::nullopt;
            QByteArray bad = good;
            // Flips one bit in the last byte but one. The length stays right, so only the hash can
            // show the damage.
            bad[bad.size() - 2] = static_cast<char>(bad[bad.size() - 2] ^ 0x20);
            return FakeHub::rangeAnswer(r, good, bad);
        });
        std::string error;
        QVERIFY(!fetch(settings(), &error));
        QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
        // Neither the blob nor its partial file may stay: a refused part left behind would be
        // resumed by the next run and fail again.
        QVERIFY(!QFileInfo::exists(blob(file)));
        QVERIFY(leftovers().isEmpty());
        QVERIFY(!HubCache(settings()).locate(kRepo.toStdString(), false, &error));
    }

    void findsADamagedCacheFile_data() {
        QTest::addColumn<int>("damage");           // 0 a byte changed, 1 cut short, 2 another file in its place
        QTest::addColumn<QString>("quickMessage"); // what the start-up check says; "" when it cannot see it
        QTest::newRow("a byte changed") << 0 << QString();
        QTest::newRow("cut short") << 1 << "model.safetensors is damaged: it holds";
        QTest::newRow("a foreign file") << 2 << "model.safetensors is damaged: its header length does not fit";
    }
    void findsADamagedCacheFile() {
        QFETCH(int, damage);
        QFETCH(QString, quickMessage);
        std::string error;
        QVERIFY2(fetch(settings(), &error), error.c_str());
        QByteArray damaged = readAll(blob("model.safetensors"));
        // Cutting 100 bytes leaves the header promising more data than the file holds. In the HTML
        // page the first 8 bytes, read as a header length, give a number far larger than the file.
        // The changed byte lies in the middle of the tensor data, where the length and the header
        // still fit.
        if (damage == 1)
            damaged.chop(100);
        else if (damage == 2)
            damaged = "<html><body>Sign in to the network</body></html>";
        else
            damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
        QFile::remove(blob("model.safetensors"));
        QVERIFY(writeAll(blob("model.safetensors"), damaged));

        const HubCache cache(settings());
        const auto quick = cache.locate(kRepo.toStdString(), false, &error);
        // The quick check has to fail exactly in the rows that name a message. A changed byte
        // passes it, because neither sizes nor header show it.
        QCOMPARE(!quick, !quickMessage.isEmpty());
        if (!quick)
            QVERIFY2(QString::fromStdString(error).contains(quickMessage), error.c_str());
        // The thorough check has to refuse all three kinds of damage, including the one the quick
        // check let through.
        QVERIFY(!cache.locate(kRepo.toStdString(), true, &error));
        QVERIFY2(QString::fromStdString(error).contains("model.safetensors in the model cache is damaged") ||
                     QString::fromStdString(error).contains(quickMessage),
                 error.c_str());

        // A fetch finds it too and replaces it.
        const auto files = cache.fetch(kRepo.toStdString(), {}, &error);
        QVERIFY2(files, error.c_str());
        // The blob has the right name but the wrong content, so a fetch that trusted names would
        // report nothing to download. It has to replace the file and say so in one note.
        QVERIFY(files->downloaded);
        QCOMPARE(files->notes.size(), std::size_t(1));
        QCOMPARE(readAll(blob("model.safetensors")), m_hub->content("model.safetensors"));
        QVERIFY2(cache.locate(kRepo.toStdString(), true, &error), error.c_str());
    }

    void tokenGoesToTheHubOnly() {
        // Large files redirect to another host, as the hub's CDN; the repository was renamed too.
        RecordingHttpServer cdn;
        m_hub->setCdn(&cdn);
        m_hub->setOldName("acme/old-name");
        HubSettings s = settings();
        s.token = "hf_tokentokentoken";
        std::string error;
        const auto files = HubCache(s).fetch("acme/old-name", {}, &error);
        QVERIFY2(files, error.c_str());
        // Reads through the folder that the fetch returned, because the model was asked for under
        // its old name and blob() builds its path from the new one.
        QCOMPARE(readAll(QString::fromStdString((files->folder / "model.safetensors").string())),
                 m_hub->content("model.safetensors"));
        QVERIFY(m_hub->server().requestCount() > 0);
        // Covers the requests under the old name and those after the 307: the host is the same, so
        // the token has to go along on each of them.
        for (const Request& r : m_hub->server().requests())
            QCOMPARE(r.header("Authorization"), QByteArray("Bearer hf_tokentokentoken"));
        // One request, the download itself: the HEAD was answered by the hub and must not be sent
        // on to the CDN.
        QCOMPARE(cdn.requestCount(), 1);
        QVERIFY(!cdn.lastRequest().hasHeader("Authorization"));
    }

    void readsTheTokenAndProxyFromTheEnvironment() {
        // The token the hub's client saved at login ($HF_HOME/token), and an HTTP proxy: the
        // endpoint's name resolves nowhere, so only the proxy can have answered.
        QTemporaryDir hfHome;
        // The file ends in a newline, while answer() compares the whole Authorization header. The
        // newline therefore has to be stripped, or every request gets 401.
        QVERIFY(writeAll(hfHome.filePath("token"), "hf_savedtokensavedtoken\n"));
        m_hub->requireToken("hf_savedtokensavedtoken");
        const QList<QByteArray> names{"HF_HOME",        "HF_HUB_CACHE", "HF_TOKEN", "HF_TOKEN_PATH", "HF_ENDPOINT",
                                      "HF_HUB_OFFLINE", "http_proxy",   "no_proxy", "NO_PROXY"};
        // The optional keeps a variable that was not set apart from one that was set to nothing,
        // so that both can be put back as they were.
        QMap<QByteArray, std::optional<QByteArray>> saved;
        for (const QByteArray& name : names)
            saved[name] =
                qEnvironmentVariableIsSet(name.constData()) ? std::optional(qgetenv(name.constData())) : std::nullopt;
        // A failing QVERIFY returns from the function at once. The guard puts the environment back
        // in that case too; otherwise later tests, and the programs they start, would inherit the
        // proxy and the made-up endpoint.
        auto restore = qScopeGuard([&] {
            for (auto it = saved.begin(); it != saved.end(); ++it)
                it.value() ? qputenv(it.key().constData(), *it.value()) : qunsetenv(it.key().constData());
        });
        // All are cleared first, so that a token, an offline switch or a proxy exception on the
        // machine running the test cannot change the outcome.
        for (const QByteArray& name : names)
            qunsetenv(name.constData());
        qputenv("HF_HOME", hfHome.path().toUtf8());
        qputenv("HF_HUB_CACHE", m_cache->path().toUtf8());
        // Names under .invalid are reserved and do not resolve. The slash at the end has to be
        // removed by fromEnvironment(), as the comparison below shows.
        qputenv("HF_ENDPOINT", "http://hub.example.invalid/");
        qputenv("http_proxy", m_hub->url().toUtf8());
        const HubSettings s = HubSettings::fromEnvironment();
        QCOMPARE(s.endpoint, std::string("http://hub.example.invalid"));
        std::string error;
        const auto files = HubCache(s).fetch(kRepo.toStdString(), {}, &error);
        QVERIFY2(files, error.c_str());
        QVERIFY(m_hub->server().requestCount() > 0);
        // A client sends a proxy the whole URL as its target, and just the path when it talks to
        // the server directly, so this shows that the request was made as one to a proxy.
        QVERIFY(m_hub->server().lastRequest().target.startsWith("http://hub.example.invalid/"));
    }

    void silentHubEndsWithAMessage_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("message");
        QTest::newRow("asking") << QByteArray("HEAD") << "cannot reach"; // and the cached copy is incomplete
        QTest::newRow("downloading") << QByteArray("GET") << "the download of model.safetensors broke off at";
    }
    void silentHubEndsWithAMessage() {
        QFETCH(QByteArray, method);
        QFETCH(QString, message);
        // Only the silent request runs under the short timeout: everything else is in the cache
        // already, or asked for with the ordinary one.
        std::string error;
        QVERIFY2(fetch(settings(), &error), error.c_str());
        // Now only the weights are missing, so just one download is left to fall silent. In the
        // HEAD row the gap also matters: with a complete cache the fetch would fall back on the
        // copy and succeed.
        QVERIFY(QFile::remove(blob("model.safetensors")));
        // One retry, so that the silence is waited out only a few times.
        HubSettings s = settings(1);
        if (method == "HEAD") {
            m_hub->server().setHandler([](const Request&) { return Response::silent(); });
            s.etagTimeoutSeconds = 1;
        } else {
            m_hub->setFault([](const Request&, const QByteArray&, int) { return std::optional(Response::silent()); });
            s.downloadTimeoutSeconds = 1;
        }
        QVERIFY(!fetch(s, &error));
        QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
        QVERIFY(!QFileInfo::exists(blob("model.safetensors")));
    }

    void concurrentFetchesDownloadOnce() {
        std::string errors[2];
        // Each thread writes to its own slot, and the slots are read after both joins, so they
        // need no lock.
        std::optional<ModelFiles> results[2];
        {
            std::thread a([&] { results[0] = fetch(settings(), &errors[0]); });
            std::thread b([&] { results[1] = fetch(settings(), &errors[1]); });
            a.join();
            b.join();
        }
        QVERIFY2(results[0], errors[0].c_str());
        QVERIFY2(results[1], errors[1].c_str());
        // Each thread has its own HubCache, so the two cannot agree through a member of that
        // object. One GET shows that the second fetch used the first one's download.
        QCOMPARE(m_hub->gets("model.safetensors").size(), 1);
        QCOMPARE(readAll(blob("model.safetensors")), m_hub->content("model.safetensors"));
    }

    void localFolders_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message"); // "" when the folder is usable
        QTest::newRow("complete") << QStringList{"config.json", "vocab.json", "merges.txt", "model.safetensors"}
                                  << QString();
        QTest::newRow("pickle weights only")
            << QStringList{"config.json", "vocab.json", "merges.txt", "pytorch_model.bin"}
            << "has no model.safetensors (only pytorch_model.bin, a pickle file, which is never loaded)";
        QTest::newRow("no tokenizer") << QStringList{"config.json", "model.safetensors"} << "has no tokenizer";
        QTest::newRow("weights that are no safetensors")
            << QStringList{"config.json", "vocab.json", "merges.txt", "model.safetensors:foreign"}
            << "model.safetensors is damaged";
    }
    void localFolders() {
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        QTemporaryDir folder;
        for (const QString& entry : files) {
            // The part before the colon is the file's name. The suffix ":foreign" asks for content
            // that is no safetensors file, as "model.safetensors:foreign" does.
            const QString file = entry.section(':', 0, 0);
            // pytorch_model.bin is not on the fake hub, so content() would give it nothing; it
            // gets the pickle bytes instead.
            const bool foreign =
                entry.endsWith(QLatin1String(":foreign")) || file == QLatin1String("pytorch_model.bin");
            QVERIFY(writeAll(folder.filePath(file),
                             foreign ? QByteArray("\x80\x02pickle data") : m_hub->content(file.toUtf8())));
        }
        std::string error;
        const auto found = HubCache(settings()).fetch(folder.path().toStdString(), {}, &error);
        QCOMPARE(!found, !message.isEmpty());
        if (found)
            QCOMPARE(QString::fromStdString(found->folder.string()), folder.path());
        else
            QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
        // A folder is checked where it lies: whether it is usable or not, the hub is not asked.
        QCOMPARE(m_hub->server().requestCount(), 0);
    }

    void cacheFolderFollowsTheHubsVariables_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("cache");
        QTest::newRow("HF_HUB_CACHE first")
            << QStringList{"HF_HUB_CACHE=/c", "HF_HOME=/h", "XDG_CACHE_HOME=/x"} << "/c";
        QTest::newRow("then HF_HOME") << QStringList{"HF_HOME=/h", "XDG_CACHE_HOME=/x"} << "/h/hub";
        QTest::newRow("then XDG_CACHE_HOME") << QStringList{"XDG_CACHE_HOME=/x"} << "/x/huggingface/hub";
        QTest::newRow("then the home folder") << QStringList{} << "/home/ann/.cache/huggingface/hub";
    }
    void cacheFolderFollowsTheHubsVariables() {
        QFETCH(QStringList, environment);
        QFETCH(QString, cache);
        // Starts empty rather than from the system's environment, so that a cache variable of the
        // machine running the test cannot win over the ones in the row.
        QProcessEnvironment env;
        env.insert("HOME", "/home/ann");
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        // Offline makes the command fail without a network, and its error names the cache folder,
        // which is how the test learns which variable won.
        env.insert("HF_HUB_OFFLINE", "1");
        const auto run =
            lectaro::test::runProcess(QStringLiteral(LECTARO_SERVICE_BIN), {"model", "fetch", "acme/not-cached"}, env);
        QCOMPARE(run.exitCode, 1);
        // The space after the folder makes the match exact: without it, "/c" would also match a
        // longer path that begins the same way.
        QVERIFY2(QString::fromUtf8(run.err).contains("is not in the model cache " + cache + " "), run.err.constData());
    }

    void fetchCommand() {
        QTemporaryDir config;
        // The model's name comes from the configuration file, so the command line below gives
        // none.
        QVERIFY(writeAll(config.filePath("service.json"), "{\"whisper_model\": \"" + kRepo + "\"}"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HF_ENDPOINT", m_hub->url());
        env.insert("HF_HUB_CACHE", m_cache->path());
        env.remove("HF_TOKEN");
        const auto run =
            lectaro::test::runProcess(QStringLiteral(LECTARO_SERVICE_BIN),
                                      {"--config", config.filePath("service.json"), "model", "fetch"}, env, {}, 60000);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The whole output is compared: the first 12 characters of the commit, 4f1c0ffee0dd, and
        // the snapshot folder on one line, with nothing about progress mixed in.
        QCOMPARE(QString::fromUtf8(run.out), QString::fromUtf8(kRepo) + " (revision " +
                                                 QString::fromUtf8(kCommit.left(12)) + ") is in " + snapshot() + "\n");
        // Not a terminal: a few plain lines, the last one at 100 %.
        const QStringList lines = QString::fromUtf8(run.err).split('\n', Qt::SkipEmptyParts);
        // The upper limit makes sure that progress is thinned out, rather than printed for each
        // piece that arrives.
        QVERIFY2(lines.size() >= 2 && lines.size() <= 12, run.err.constData());
        QVERIFY2(lines.last().endsWith(QLatin1String("100%")), run.err.constData());
        QVERIFY(!run.err.contains('\r'));

        // A whisper_model that is no name is refused as the file is read.
        QVERIFY(writeAll(config.filePath("bad.json"), R"({"whisper_model": ""})"));
        const auto bad = lectaro::test::runProcess(QStringLiteral(LECTARO_SERVICE_BIN),
                                                   {"--config", config.filePath("bad.json"), "model", "fetch"}, env);
        QCOMPARE(bad.exitCode, 1);
        QVERIFY2(bad.err.contains("\"whisper_model\" must be a model name"), bad.err.constData());
        QVERIFY(writeAll(config.filePath("precision.json"), R"({"whisper_precision": "f8"})"));
        const auto precision =
            lectaro::test::runProcess(QStringLiteral(LECTARO_SERVICE_BIN),
                                      {"--config", config.filePath("precision.json"), "model", "fetch"}, env);
        QCOMPARE(precision.exitCode, 1);
        QVERIFY2(precision.err.contains("\"whisper_precision\" must be \"auto\", \"f32\" or \"bf16\""),
                 precision.err.constData());

        // The name is given on the command line this time and the configuration file is left out.
        // The error belongs on stderr, so that a script reading stdout gets nothing it could take
        // for a result.
        env.insert("HF_ENDPOINT", RecordingHttpServer::refusingUrl());
        const auto failed =
            lectaro::test::runProcess(QStringLiteral(LECTARO_SERVICE_BIN), {"model", "fetch", "acme/elsewhere"}, env);
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.startsWith("lectaro-service: cannot reach "), failed.err.constData());
        QVERIFY(failed.out.isEmpty());
    }

    void fetchCommandOnATerminal() {
        // script(1) gives the command a terminal: one progress line, redrawn, then the folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HF_ENDPOINT", m_hub->url());
        env.insert("HF_HUB_CACHE", m_cache->path());
        // The command passes through a shell, so the quotes keep a path with spaces in one piece.
        const QString command = "'" + QStringLiteral(LECTARO_SERVICE_BIN) + "' model fetch " + QString::fromUtf8(kRepo);
        // -q leaves out script's own messages, -e passes on the command's exit code and -c names
        // the command; the transcript goes to /dev/null. Both output streams of the command arrive
        // in run.out, as they share one terminal.
        const auto run = lectaro::test::runProcess("script", {"-qec", command, "/dev/null"}, env, {}, 60000);
        QVERIFY2(run.exitCode == 0, run.out.constData());
        // The terminal turns each newline into "\r\n", so the two line ends account for two of
        // these. A third can only come from redrawing the progress line.
        QVERIFY2(run.out.count('\r') >= 3, run.out.constData());
        const QList<QByteArray> lines = run.out.split('\n');
        QCOMPARE(lines.size(), 3); // the progress line, the folder, and nothing after the last newline
        // trimmed() removes the "\r" that the terminal put before the newline.
        QVERIFY2(lines[0].trimmed().endsWith("100%"), lines[0].constData());
        QVERIFY2(lines[1].startsWith(kRepo + " (revision "), lines[1].constData());
    }
};

// Runs the tests with a QCoreApplication, so that they need no display.
QTEST_GUILESS_MAIN(TestWhisperHub)
#include "test_whisper_hub.moc"
