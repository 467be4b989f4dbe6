/*
 * Runs the service's command line. runCli parses the arguments, builds one configuration from the
 * file, then the environment, then the options, opens the store and hands over to the chosen
 * command. The model command leaves before the store is opened; the user, confirm and ratings
 * commands do one piece of work on it and return. Serving blocks until a stop signal or a server
 * failure, with a pipe carrying the signal from its handler to a waiting thread. Results go to
 * standard output and messages to standard error; the exit code is 0 for success, 1 for a failure
 * and 2 for wrong usage.
 */
#include "cli/Cli.h"

#include "api/ServiceServer.h"
#include "config/ServiceConfig.h"
#include "http/RequestLog.h"
#include "store/ServiceStore.h"
#include "store/postgres/PostgresServiceStore.h"
#include "store/sqlite/SqliteServiceStore.h"
#include "util/Crypto.h"

#include "core/util/Time.h"

#include "core/net/Curl.h"

#include "speech/whisper/HubCache.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lectaro::svc {

namespace {

// Printed to standard output with exit code 0 when help is asked for, and to standard error with
// exit code 2 after a usage mistake. An option added here must also be added to withValue in
// parseArguments, or it is refused as unknown.
constexpr const char* kUsage = R"(Usage:
  lectaro-service [serve] [--listen HOST:PORT] [--data DIR] [--config FILE]
                  [--code-ttl SECONDS] [--token-ttl SECONDS]
  lectaro-service [--data DIR] [--config FILE] user add NAME      password from standard input, or prompted
  lectaro-service [--data DIR] [--config FILE] user passwd NAME   new password, as above; ends NAME's sessions
  lectaro-service [--data DIR] [--config FILE] user del NAME
  lectaro-service [--data DIR] [--config FILE] user list
  lectaro-service [--data DIR] [--config FILE] user unlock NAME   lifts NAME's sign-in delays
  lectaro-service [--data DIR] [--config FILE] confirm CODE --user NAME
  lectaro-service [--data DIR] [--config FILE] ratings
  lectaro-service [--config FILE] model fetch [NAME]   downloads a Whisper model (default: whisper_model)

Defaults: --listen 127.0.0.1:8765, --data $XDG_DATA_HOME/lectaro-service,
--config $XDG_CONFIG_HOME/lectaro-service/service.json (optional when not given).
)";

// Words keep the order they were typed in, so words[0] is the command. Options are keyed by their
// long name with the dashes, as in "--data", and a repeated option keeps its last value.
struct Arguments {
    std::vector<std::string> words;
    std::map<std::string, std::string> options;
    bool help = false;
};

// Sorts the arguments into words and options without judging whether they suit the command.
// Options may stand before, between or after the words. On a mistake it returns nothing and sets
// *error.
std::optional<Arguments> parseArguments(int argc, char** argv, std::string* error) {
    // Each option listed here takes a value; there are no plain switches besides help.
    static const std::vector<std::string> withValue{"--listen",   "--data",      "--config",
                                                    "--code-ttl", "--token-ttl", "--user"};
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on after a help flag, so an unknown option later on the line is still
            // reported instead of the help.
            args.help = true;
            continue;
        }
        // Only two dashes mark an option. An argument with a single dash, other than -h, counts as
        // a word and is left for the command to refuse.
        if (arg.rfind("--", 0) != 0) {
            args.words.push_back(arg);
            continue;
        }
        std::string value;
        // Both spellings are accepted: "--data=/srv/x" is split at the first "=", so the value
        // itself may contain more of them, and "--data /srv/x" takes the next argument.
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (std::find(withValue.begin(), withValue.end(), arg) == withValue.end()) {
            *error = "unknown option " + arg;
            return std::nullopt;
        }
        if (eq == std::string::npos) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like, so "--data --config" stores
            // "--config" as the folder. Advancing i keeps the value from being parsed again as a
            // word.
            value = argv[++i];
        }
        args.options[arg] = value;
    }
    return args;
}

// Accepts digits alone, so signs, spaces and fractions give nothing, and so does "0". At most 12
// digits are allowed: the largest value, 999999999999, fits in 64 bits, so stoll cannot throw.
std::optional<std::int64_t> positiveSeconds(const std::string& text) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::int64_t value = std::stoll(text);
    return value > 0 ? std::optional(value) : std::nullopt;
}

// Shown when validUsername refuses a name; the text and the checks there must change together.
constexpr const char* kUsernameRule =
    "a user name is 1 to 64 letters, digits and . _ @ -, and starts with a letter or a digit";

// The first character rules out what a shell or a path would misread: options ("-rf"), "." and
// "..", hidden files.
bool validUsername(const std::string& name) {
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    // This looks at the whole name again, first character included, so a letter outside ASCII is
    // refused even if the locale's isalnum would accept it. "anna.b@home" passes, "anna b" does
    // not.
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._@-") ==
           std::string::npos;
}

// Lower-cases byte by byte, for comparing names only. The lambda takes unsigned char because
// tolower is undefined for the negative values a plain char can hold.
std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The terminal settings to put back if the user interrupts a password prompt.
termios g_savedTerminal{};

// Runs as a signal handler, so it calls only functions that are allowed there. After the terminal
// is restored, the signal is raised again with its default action, so the parent process sees a
// program ended by that signal and not a normal exit.
void restoreTerminalAndDie(int signal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Turns terminal echo off for its lifetime, also when Ctrl+C ends the program meanwhile.
class EchoOff {
public:
    // The order matters. The settings are saved before the handlers are installed, so a handler
    // has real settings to put back, and the handlers are in place before echo goes off, so an
    // interrupt cannot leave the terminal silent.
    EchoOff() {
        // This fails when standard input is no terminal; then nothing is changed, and the
        // destructor has nothing to undo.
        if (tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0) {
            termios quiet = g_savedTerminal;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_previousInt = ::signal(SIGINT, restoreTerminalAndDie);
            m_previousTerm = ::signal(SIGTERM, restoreTerminalAndDie);
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        // Echo comes back before the old handlers do, so an interrupt between the two steps still
        // finds the terminal restored.
        if (m_active)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        if (m_previousInt != SIG_ERR) {
            ::signal(SIGINT, m_previousInt);
            ::signal(SIGTERM, m_previousTerm);
        }
    }
    // A copy would restore the terminal and the handlers a second time, possibly while the other
    // object still needs echo off.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_active = false;
    // SIG_ERR means that no handler was replaced; the destructor tests this one for both signals,
    // as they are installed together.
    sighandler_t m_previousInt = SIG_ERR;
    sighandler_t m_previousTerm = SIG_ERR;
};

// Returns nothing at the end of input, but an empty string for an empty line. A last line without
// a newline still counts.
std::optional<std::string> readLine() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty())
        return std::nullopt;
    // Input with Windows line endings leaves a carriage return, which would otherwise become part
    // of the password: "secret\r\n" must give "secret".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The new password: one line of standard input, or typed twice without echo at a terminal.
std::optional<std::string> readNewPassword(const std::string& username, std::string* error) {
    // With piped input there is no prompt and no repetition, which lets scripts set a password.
    if (!isatty(STDIN_FILENO)) {
        auto line = readLine();
        if (!line || line->empty()) {
            *error = "no password on standard input";
            return std::nullopt;
        }
        return line;
    }
    std::optional<std::string> first;
    std::optional<std::string> second;
    {
        // The inner block ends the quiet mode before any error is returned. Prompts go to standard
        // error, so they stay visible when standard output is redirected.
        EchoOff quiet;
        std::cerr << "Password for " << username << ": " << std::flush;
        first = readLine();
        std::cerr << "\nRepeat the password: " << std::flush;
        second = readLine();
        std::cerr << "\n";
    }
    if (!first || first->empty()) {
        *error = "the password must not be empty";
        return std::nullopt;
    }
    // Compares the optionals themselves, so input that ends before the repetition counts as a
    // mismatch.
    if (first != second) {
        *error = "the passwords do not match";
        return std::nullopt;
    }
    return first;
}

// Returns the exit code, so callers can report and leave in one statement. Used for commands that
// were understood but could not be carried out.
int fail(const std::string& message) {
    std::cerr << "lectaro-service: " << message << "\n";
    return 1;
}

int usage(const std::string& message) {
    std::cerr << "lectaro-service: " << message << "\n" << kUsage;
    return 2;
}

// Wall-clock time counted from the epoch, which can be compared between processes; a steady clock
// gives no such promise.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Group and other permission bits, as text for messages.
std::string modeText(mode_t mode) {
    // The mask drops the file type and leaves at most four octal digits, so eight bytes are
    // enough: 040755, a folder, becomes "0755".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The data folder holds password hashes and session hashes: only its owner may open it. A
// folder the service creates gets mode 0700; an existing one is never changed (it may be shared,
// like /tmp), and the service refuses one that others can open.
std::unique_ptr<ServiceStore> openStore(const ServiceConfig& cfg, std::string* error) {
    // A shared PostgreSQL database, when one is configured, replaces the data folder's file.
    if (!cfg.databaseUrl.empty())
        return PostgresServiceStore::open(cfg.databaseUrl, cfg.databaseConnections, error);
    namespace fs = std::filesystem;
    const fs::path dir(cfg.dataDir);
    std::error_code ec;
    // An error while looking counts as missing; the mkdir or stat that follows then reports the
    // trouble.
    if (!fs::exists(dir, ec)) {
        // A bare relative name such as "data" has no parent to create. Failure here is not
        // checked, because mkdir then fails too and its errno supplies the message.
        if (dir.has_parent_path())
            fs::create_directories(dir.parent_path(), ec);
        // EEXIST is no error: another process may have created the folder since the check, and the
        // tests below apply to it all the same.
        if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            *error = "cannot create " + cfg.dataDir + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = cfg.dataDir + " is not a folder";
        return nullptr;
    }
    // Any single bit for group or others is enough to refuse: 0750 leaves 050 and is refused, 0700
    // leaves 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = "the data folder " + cfg.dataDir + " can be opened by other users (mode " + modeText(st.st_mode) +
                 "); use a folder only its owner can open (chmod 700), e.g. the default one";
        return nullptr;
    }
    const std::string db = (dir / "service.db").string();
    // On the first run there is no database file yet, so stat fails and the check is skipped.
    if (::stat(db.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = db + " can be read by other users (mode " + modeText(st.st_mode) + "); chmod 600 it";
        return nullptr;
    }
    return SqliteServiceStore::open(db, error);
}

// ": why" when the store cannot write at all (the disk is full), for a failed write's message.
std::string whyNotWritten(ServiceStore& store) {
    // Asked after a write has failed. An empty result means the store reports itself writable, so
    // the caller's message ends without a reason.
    const StoreHealth health = store.health(true);
    if (!health.reachable)
        return ": the database cannot be reached";
    return health.writable ? std::string() : ": " + health.problem;
}

// The user a name given on the command line means, in any case; nothing, with the message, when
// there is none or several differ from it only in case.
std::optional<UserRecord> resolveUser(ServiceStore& store, const std::string& name, std::string* error) {
    // Tells a failed read apart from a user who does not exist, since both come back as nothing.
    bool failed = false;
    auto user = store.findUser(name, &failed);
    if (user || failed) {
        if (failed)
            *error = "cannot read the users";
        return user;
    }
    // Gathered to explain the failed lookup: with "Anna" and "anna" stored, "ANNA" lists both so
    // that the operator can choose. None of them is picked here, because the caller may be about
    // to delete the user.
    std::vector<std::string> alike;
    if (const auto names = store.listUsers()) {
        for (const auto& stored : *names) {
            if (folded(stored) == folded(name))
                alike.push_back(stored);
        }
    }
    if (alike.size() < 2) {
        *error = "no user " + name;
        return std::nullopt;
    }
    *error = "no user is named exactly " + name + ", and several differ from it only in case:";
    for (const auto& stored : alike)
        *error += " " + stored;
    *error += "; give one of them as written";
    return std::nullopt;
}

// Listing is handled first because it takes no name. The other actions share the name lookup, and
// add and passwd also share the reading and hashing of the password at the end.
int userCommand(ServiceStore& store, const std::vector<std::string>& words) {
    // The conditional produces a temporary copy, which the const reference keeps alive until the
    // function returns.
    const std::string& action = words.size() > 1 ? words[1] : std::string();
    if (action == "list" && words.size() == 2) {
        const auto names = store.listUsers();
        if (!names)
            return fail("cannot read the users");
        for (const auto& name : *names)
            std::cout << name << "\n";
        return 0;
    }
    if (words.size() != 3 || (action != "add" && action != "passwd" && action != "del" && action != "unlock"))
        return usage("expected user add|passwd|del|unlock NAME or user list");
    std::string name = words[2];
    std::string error;
    if (action != "add") {
        // Every other command takes the name in any case and works on the user as stored.
        const auto user = resolveUser(store, name, &error);
        if (!user)
            return fail(error);
        // From here on the stored spelling is used, both for the store calls and for the messages.
        name = user->username;
    }
    if (action == "unlock") {
        if (!store.unlockUser(name))
            return fail("cannot lift the sign-in delays of " + name + whyNotWritten(store));
        std::cout << "Lifted the sign-in delays of " << name << "\n";
        return 0;
    }
    if (action == "del") {
        if (!store.deleteUser(name))
            return fail("cannot delete user " + name + whyNotWritten(store));
        std::cout << "Deleted user " << name << "\n";
        return 0;
    }
    // The rule applies to new names alone; the other actions have already matched a stored user.
    if (action == "add" && !validUsername(name))
        return fail(kUsernameRule);
    if (action == "add") {
        // Checked before the prompt so that nobody types a password for a name that is taken.
        // addUser still reports a duplicate through exists, as another process may add the name in
        // the meantime.
        bool failed = false;
        if (const auto existing = store.findUser(name, &failed))
            return fail(existing->username == name ? "user " + name + " already exists"
                                                   : "user " + name + " already exists as " + existing->username +
                                                         " (names differing only in case are one user)");
    }
    const auto password = readNewPassword(name, &error);
    if (!password)
        return fail(error);
    const std::string hash = crypto::hashPassword(*password);
    // An empty hash means hashing failed, and it must not be stored as a password.
    if (hash.empty())
        return fail("cannot hash the password");
    if (action == "add") {
        bool exists = false;
        if (!store.addUser(name, hash, util::utcNowIso().toStdString(), &exists))
            return fail(exists ? "a user whose name differs from " + name + " only in case already exists"
                               : "cannot store user " + name + whyNotWritten(store));
        std::cout << "Added user " << name << "\n";
        return 0;
    }
    if (!store.setPassword(name, hash))
        return fail("cannot change the password of " + name + whyNotWritten(store));
    std::cout << "Changed the password of " << name << " (their sessions were signed out)\n";
    return 0;
}

int confirmCommand(ServiceStore& store, const std::vector<std::string>& words, const Arguments& args) {
    // The parser accepts --user with every command, but it is read only here.
    const auto user = args.options.find("--user");
    if (words.size() != 2 || user == args.options.end())
        return usage("expected confirm CODE --user NAME");
    // Accept the code as people type it: any case, with spaces or dashes.
    std::string code;
    // "abcd-12 34" becomes "ABCD1234". A code containing spaces must be quoted in the shell, since
    // the command expects exactly one word for it.
    for (char c : words[1]) {
        if (c != ' ' && c != '-')
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string error;
    const auto record = resolveUser(store, user->second, &error);
    if (!record)
        return fail(error);
    // There is no default label, so a compiler can warn when ConfirmResult gains a value. Failed
    // breaks out to the shared message below, which adds the store's reason.
    switch (store.confirmCode(code, record->id, nowMs())) {
    case ConfirmResult::Confirmed:
        std::cout << "Confirmed code " << code << " for " << record->username << "\n";
        return 0;
    case ConfirmResult::NoSuchCode:
        return fail("no sign-in is waiting for code " + code);
    case ConfirmResult::Expired:
        return fail("code " + code + " has expired");
    case ConfirmResult::AlreadyConfirmed:
        return fail("code " + code + " was already confirmed");
    case ConfirmResult::Failed:
        break;
    }
    return fail("cannot confirm code " + code + whyNotWritten(store));
}

int ratingsCommand(ServiceStore& store) {
    const auto ratings = store.listRatings();
    if (!ratings)
        return fail("cannot read the ratings");
    // One rating per line, as time, user and value separated by spaces.
    for (const auto& r : *ratings)
        std::cout << r.createdAt << " " << r.username << " " << r.rating << "\n";
    return 0;
}

// Progress of a model download: one line redrawn in place on a terminal; otherwise a plain line
// per tenth of the whole, so a log stays short.
class FetchProgressPrinter {
public:
    FetchProgressPrinter() : m_terminal(isatty(STDERR_FILENO) == 1) {}
    ~FetchProgressPrinter() { finish(); }
    // The object tracks what is on the screen, and a copy's destructor would end the same line
    // twice.
    FetchProgressPrinter(const FetchProgressPrinter&) = delete;
    FetchProgressPrinter& operator=(const FetchProgressPrinter&) = delete;

    void operator()(const whisper::FetchProgress& p) {
        // A total of zero counts as complete, which avoids a division by zero. Otherwise the
        // result is rounded down: 2 of 3 bytes gives 66.
        const int percent = p.total > 0 ? static_cast<int>(p.done * 100 / p.total) : 100;
        const auto now = std::chrono::steady_clock::now();
        char line[160];
        std::snprintf(line, sizeof line, "%s  %s / %s  %d%%", p.file.c_str(), megabytes(p.done).c_str(),
                      megabytes(p.total).c_str(), percent);
        if (m_terminal) {
            const bool last = p.done == p.total;
            // Redraws at most ten times a second, except for the last state of a file, which must
            // not be skipped or the line would stop short of 100%.
            if (!last && now - m_lastDraw < std::chrono::milliseconds(100))
                return;
            m_lastDraw = now;
            // Padded to the terminal's width, less one column, so a shorter line covers a longer one
            // and nothing wraps.
            winsize size{};
            const int width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
            std::fprintf(stderr, "\r%-*.*s", width, width, line);
            std::fflush(stderr);
            m_drawn = true;
            return;
        }
        // Percentages 30 to 39 share tenth 3, so the first of them prints a line and the rest stay
        // quiet. A finished file gets past this check.
        if (percent / 10 == m_lastTenth && p.done != p.total)
            return;
        // Repeated calls for a finished file would otherwise print the 100% line again.
        if (p.done == p.total && m_lastTenth == 10)
            return;
        m_lastTenth = percent / 10;
        std::fprintf(stderr, "%s\n", line);
    }
    void finish() {
        // Moves off the redrawn line so that later messages start on their own. Clearing m_drawn
        // makes a second call, such as the destructor's, do nothing.
        if (m_drawn)
            std::fprintf(stderr, "\n");
        m_drawn = false;
    }

private:
    static std::string megabytes(std::uint64_t bytes) {
        char text[32];
        // Decimal megabytes: 1500000 bytes are shown as "1.5 MB".
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
        return text;
    }
    bool m_terminal;
    bool m_drawn = false;
    // Matches no real tenth, so the first call prints even at 0%.
    int m_lastTenth = -1;
    std::chrono::steady_clock::time_point m_lastDraw{};
};

int modelCommand(const ServiceConfig& cfg, const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1] != "fetch" || words.size() > 3)
        return usage("expected model fetch [NAME]");
    const std::string name = words.size() == 3 ? words[2] : cfg.whisperModel;
    const whisper::HubCache hub;
    std::string error;
    std::optional<whisper::ModelFiles> files;
    {
        // The printer lives only in this block, so its destructor ends the progress line before
        // the error or the result is printed. The lambda refers to it because it cannot be copied.
        FetchProgressPrinter printer;
        files = hub.fetch(
            name, [&](const whisper::FetchProgress& p) { printer(p); }, &error);
    }
    if (!files)
        return fail(error);
    for (const auto& note : files->notes)
        std::cerr << "lectaro-service: " << note << "\n";
    // The revision is cut to 12 characters for reading; a shorter one is shown whole, and an empty
    // one leaves the brackets out.
    std::cout << name << (files->commit.empty() ? "" : " (revision " + files->commit.substr(0, 12) + ")") << " is in "
              << files->folder.string() << "\n";
    return 0;
}

// Written to by the stop signals' handler: the signal's number, or 0 to wake the thread that waits.
int g_stopPipe[2] = {-1, -1};

// May interrupt code anywhere, so it uses only write, which is allowed in a handler, and restores
// errno for the code it interrupted. Signal numbers fit in one byte: SIGINT is 2 and SIGTERM is
// 15.
void onStopSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &number, 1);
    errno = saved;
}

// Serves until SIGINT or SIGTERM. The signals' handler only writes to a pipe; one thread reads
// it, so the stop happens in ordinary code. A handler rather than a signal mask, because
// libraries start threads of their own before main (OpenBLAS under the speech engine starts one
// per core) and a signal that lands on one of those would otherwise end the process at once.
int serve(const ServiceConfig& cfg, ServiceStore& store) {
    // The pipe must exist before the handlers are installed, since they write to it. O_CLOEXEC
    // keeps it out of programs the process may execute.
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return fail(std::string("cannot set up the stop signals: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that a stop signal interrupts resume where the system supports it, so
    // other code sees fewer EINTR failures.
    action.sa_flags = SA_RESTART;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The service's own threads leave the signals to the thread that waits for them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A client that hangs up mid-answer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    // Built after the signals are blocked, because threads inherit the mask of the thread that
    // starts them.
    ServiceServer server(cfg, store);
    std::string error;
    // Binding comes before the signal thread starts, so a failure can return without a thread to
    // join.
    const int port = server.bind(&error);
    if (port < 0)
        return fail(error);

    std::mutex mutex;
    std::condition_variable served;
    // Guarded by mutex. True once run() has returned, which tells the signal thread to stop
    // calling stop() or, if no signal came, to leave quietly.
    bool done = false;
    std::thread signalThread([&] {
        // Unblocks the signals for this thread alone. One that arrived during start-up and is
        // still pending is delivered now, so it is not lost.
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        unsigned char signal = 0;
        while (::read(g_stopPipe[0], &signal, 1) < 0 && errno == EINTR) {
        }
        {
            // If serving has already ended, the byte was the wake-up from below or a signal that
            // came too late, and there is nothing left to stop.
            std::lock_guard lock(mutex);
            if (done)
                return;
        }
        logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        // stop() only takes effect once the server loop runs; repeat until it has ended.
        std::unique_lock lock(mutex);
        while (!done) {
            server.stop();
            // Waiting releases the mutex, which lets the serving thread set done; the notification
            // then ends the wait early.
            served.wait_for(lock, std::chrono::milliseconds(100));
        }
    });

    // An IPv6 address needs brackets before the port, as in "[::1]:8765". The port logged is the
    // one actually bound, which matters when port 0 was asked for.
    const bool ipv6 = cfg.listenHost.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + cfg.listenHost + "]" : cfg.listenHost;
    const bool haveModel = !cfg.ask.baseUrl.empty();
    logLine("lectaro-service listening on http://" + host + ":" + std::to_string(port) + " (transcription: " +
            server.speechEngine() + ", language model: " + (haveModel ? "configured" : "not configured") +
            ", store: " + (cfg.databaseUrl.empty() ? "SQLite" : maskDatabaseUrl(cfg.databaseUrl)) + ")");

    // A store that takes no write (a full disk) still serves what needs none: sessions, questions,
    // transcription. It is retried on every request, so writing resumes when there is room.
    const StoreHealth health = store.health(true);
    if (health.reachable && !health.writable) {
        const std::string line = "the database cannot be written (" + health.problem +
                                 "): serving read-only, sign-ins answer 503 until it can be written again, "
                                 "then writing resumes without a restart";
        logLine(line);
        std::cerr << "lectaro-service: " << line << "\n";
    }

    const bool loopback =
        cfg.listenHost == "localhost" || cfg.listenHost == "::1" || cfg.listenHost.rfind("127.", 0) == 0;
    if (!loopback)
        std::cerr << "lectaro-service: serving plain HTTP beyond this machine; put a TLS proxy in front of it\n";

    // Blocks this thread for as long as the service runs.
    const bool ok = server.run();
    {
        // Set under the lock, so the signal thread cannot test done and then miss the notification
        // before it starts to wait.
        std::lock_guard lock(mutex);
        done = true;
    }
    served.notify_all();
    // Wake the signal thread if it is still waiting for a signal.
    const unsigned char wake = 0;
    // No signal has the number 0. If the thread has already read a signal, this byte simply stays
    // in the pipe.
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &wake, 1);
    // The thread uses server, mutex and served by reference, so it must end before they are
    // destroyed; destroying a thread that was not joined would also terminate the process.
    signalThread.join();
    logLine(ok ? "lectaro-service stopped" : "lectaro-service stopped after a server failure");
    return ok ? 0 : 1;
}

} // namespace

// Words are checked before any file is read, so a mistyped command has no side effects. Values of
// options are checked later, once the configuration they override is loaded.
int runCli(int argc, char** argv) {
#ifdef NDEBUG
    // A core dump would hold passwords, tokens and API keys from memory: release builds make none.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    std::string error;
    const auto args = parseArguments(argc, argv, &error);
    if (!args)
        return usage(error);
    if (args->help) {
        std::cout << kUsage;
        return 0;
    }
    const std::vector<std::string>& words = args->words;
    // Options alone mean serve: "lectaro-service --data DIR" starts the service.
    const std::string command = words.empty() ? "serve" : words[0];
    if (command != "serve" && command != "user" && command != "confirm" && command != "ratings" && command != "model")
        return usage("unknown command " + command);
    if (command == "serve" && words.size() > 1)
        return usage("serve takes options only");
    if (command == "ratings" && words.size() != 1)
        return usage("ratings takes no arguments");

    // libsodium must be initialised before its other functions are used, and both the user command
    // and serving depend on it.
    if (!crypto::init())
        return fail("cannot initialise libsodium");

    ServiceConfig cfg;
    const auto configOption = args->options.find("--config");
    // Tells the loader whether the user named the file or the default path is being tried, which
    // may not exist.
    const bool explicitConfig = configOption != args->options.end();
    const ConfigLoad fileLoad =
        loadConfigFile(explicitConfig ? configOption->second : defaultConfigPath(), explicitConfig, cfg);
    if (!fileLoad.ok)
        return fail(fileLoad.error);
    for (const auto& warning : fileLoad.warnings)
        std::cerr << "lectaro-service: " << warning << "\n";
    const ConfigLoad envLoad = applyEnvironment(cfg);
    if (!envLoad.ok)
        return fail(envLoad.error);

    // Needs the configured model name but no data folder, so it works where the store could not be
    // opened. The options handled below are not looked at for it.
    if (command == "model")
        return modelCommand(cfg, words);

    if (auto it = args->options.find("--listen"); it != args->options.end()) {
        if (!parseListen(it->second, &cfg.listenHost, &cfg.listenPort))
            return usage("--listen must be HOST:PORT");
    }
    if (auto it = args->options.find("--data"); it != args->options.end())
        cfg.dataDir = it->second;
    // Applies when neither the configuration nor the option gave a folder, and also for an empty
    // "--data=".
    if (cfg.dataDir.empty())
        cfg.dataDir = defaultDataDir();
    // Checked for every command that uses the store, so a bad value stops "user list" as well,
    // although the lifetime has no part in it.
    if (auto it = args->options.find("--code-ttl"); it != args->options.end()) {
        const auto seconds = positiveSeconds(it->second);
        if (!seconds)
            return usage("--code-ttl must be a positive number of seconds");
        cfg.codeTtlSeconds = *seconds;
    }
    if (auto it = args->options.find("--token-ttl"); it != args->options.end()) {
        const auto seconds = positiveSeconds(it->second);
        if (!seconds)
            return usage("--token-ttl must be a positive number of seconds");
        cfg.tokenTtlSeconds = *seconds;
    }

    // Owned here and lent by reference to the commands, so it outlives the server that serve()
    // builds on it.
    auto store = openStore(cfg, &error);
    if (!store)
        return fail(error);

    if (command == "user")
        return userCommand(*store, words);
    if (command == "confirm")
        return confirmCommand(*store, words, *args);
    if (command == "ratings")
        return ratingsCommand(*store);

    // libcurl starts before any thread does, as it asks.
    if (!net::curl::initOnce())
        return fail("cannot initialise libcurl");
    return serve(cfg, *store);
}

} // namespace lectaro::svc
