/*
 * Plays through the switching of a Mac's default output on plain data, with optional faults and a
 * JSON copy on disk. The routing object and the routers it creates work on one shared state block,
 * so a switch made by a router is visible to recovery and to the caller. Starting a router
 * remembers the old output both in the router and in the shared crash record; stopping uses the
 * first, crash recovery the second. The bootstrap adds the driver and a combined device but leaves
 * the default output alone.
 */
#include "platform/sim/SimAudioRouting.h"

#include "core/util/Json.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace lectaro::platform::sim {

namespace {

const QString kSpeakersName = QStringLiteral("MacBook Pro Speakers");
const QString kSpeakersUid = QStringLiteral("BuiltInSpeakerDevice");
const QString kBlackHoleName = QStringLiteral("BlackHole 2ch");
const QString kBlackHoleUid = QStringLiteral("BlackHole2ch_UID");
// The name contains "lectaro", so isRoutingDevice() recognises the device that the bootstrap
// creates.
const QString kRoutingName = QStringLiteral("Lectaro Output");
const QString kRoutingUid = QStringLiteral("com.lectaro.output.aggregate");

// A device that already plays to the capture driver, judged by its name as the router does.
bool isRoutingDevice(const QString& name) {
    // Keywords must be lower case, because they are searched for in the lower-cased name. "Lectaro
    // Output" matches by "lectaro"; "BlackHole 2ch" matches none, so the bare driver does not
    // count as routing.
    static const QStringList keywords{
        QStringLiteral("lectaro"),
        QStringLiteral("multi-output"),
        QStringLiteral("multi output"),
        QString::fromUtf8("\xd0\xbc\xd0\xbd\xd0\xbe\xd0\xb3\xd0\xbe\xd0\xb2\xd1\x8b\xd1\x85"),
        QStringLiteral("aggregate"),
        QString::fromUtf8("\xd0\xb0\xd0\xb3\xd1\x80\xd0\xb5\xd0\xb3\xd0\xb0\xd1\x82"),
    };
    const QString lower = name.toLower();
    for (const QString& keyword : keywords) {
        if (lower.contains(keyword))
            return true;
    }
    return false;
}

// The pointer leads into state.devices and is invalid once a device is added; null when the uid is
// not listed.
const SimOutputDevice* findByUid(const SimAudioState& state, const QString& uid) {
    for (const SimOutputDevice& device : state.devices) {
        if (device.uid == uid)
            return &device;
    }
    return nullptr;
}

} // namespace

struct SimAudioRouting::Shared {
    SimAudioState state;
    QString stateFile;

    // Saves at once, before the operation takes effect, so the call is on disk even if a simulated
    // fault throws right after.
    void record(const QString& call) {
        state.calls.append(call);
        save();
    }
    void save() const {
        if (!stateFile.isEmpty())
            writeStateFile(stateFile, state);
    }
    // Neither checks the uid nor saves: callers look the device up first and save when the whole
    // operation is done.
    void switchTo(const QString& uid) {
        state.defaultUid = uid;
        ++state.switches;
    }
};

namespace {

// Holds the shared state by shared_ptr, and its own memory of the output it replaced.
class SimOutputRouter : public ports::OutputRouter {
public:
    explicit SimOutputRouter(std::shared_ptr<SimAudioRouting::Shared> shared) : m_shared(std::move(shared)) {}

    // Call and outcome are written in one save. True also means "already routed", where nothing
    // was switched.
    bool start() override {
        SimAudioState& s = m_shared->state;
        s.calls.append(QStringLiteral("start"));
        const bool switched = doStart(s);
        m_shared->save();
        return switched;
    }

    bool stop() override {
        SimAudioState& s = m_shared->state;
        s.calls.append(QStringLiteral("stop"));
        bool ok = true;
        // Empty when start() failed, found the output already routed or was undone before; stop()
        // then only logs the call and succeeds. If the previous device is no longer listed, the
        // default stays as it is and the result is still true.
        if (!m_previousUid.isEmpty()) {
            if (s.stopFails)
                ok = false;
            else if (findByUid(s, m_previousUid))
                m_shared->switchTo(m_previousUid);
            // Whatever happened, the switch is over and the record goes.
            m_previousUid.clear();
            s.recordedUid.clear();
        }
        m_shared->save();
        return ok;
    }

private:
    bool doStart(SimAudioState& s) {
        if (!s.driverInstalled)
            return false;
        // The pointer stays valid to the end because nothing in this method adds or removes
        // devices.
        const SimOutputDevice* current = findByUid(s, s.defaultUid);
        if (!current)
            return false;
        if (isRoutingDevice(current->name))
            return true; // already routed: nothing to switch or put back
        // A routing device wins over the bare driver wherever it stands in the list. preparedMac()
        // lists BlackHole 2ch before Lectaro Output, yet Lectaro Output is chosen.
        const SimOutputDevice* target = nullptr;
        for (const SimOutputDevice& device : s.devices) {
            if (isRoutingDevice(device.name)) {
                target = &device;
                break;
            }
        }
        // Falls back to the driver itself, found by name.
        if (!target) {
            for (const SimOutputDevice& device : s.devices) {
                if (device.name.toLower().contains(QStringLiteral("blackhole"))) {
                    target = &device;
                    break;
                }
            }
        }
        // Checked before any change, so a failed start leaves the default, the record and
        // m_previousUid untouched.
        if (!target || s.startFails)
            return false;
        // On preparedMac() this remembers BuiltInSpeakerDevice, makes com.lectaro.output.aggregate
        // the default and raises switches from 0 to 1.
        m_previousUid = current->uid;
        m_shared->switchTo(target->uid);
        // This copy outlives the router, so recoverFromCrash() can restore the output when stop()
        // never ran.
        s.recordedUid = m_previousUid;
        return true;
    }

    std::shared_ptr<SimAudioRouting::Shared> m_shared;
    QString m_previousUid;
};

} // namespace

SimAudioRouting::SimAudioRouting() : m_shared(std::make_shared<Shared>()) {
    m_shared->state = freshMac();
}

// The delegated constructor sets up freshMac() first, and that state remains if the file cannot be
// read. Construction itself writes nothing.
SimAudioRouting::SimAudioRouting(const QString& stateFile) : SimAudioRouting() {
    m_shared->stateFile = stateFile;
    readStateFile(stateFile, m_shared->state);
}

void SimAudioRouting::recoverFromCrash() {
    SimAudioState& s = m_shared->state;
    m_shared->record(QStringLiteral("recover_from_crash"));
    // Thrown before the record is used or cleared, so recordedUid survives for a later attempt.
    if (s.recoverRaises)
        throw std::runtime_error("simulated failure while restoring the output");
    // If the recorded device has gone, the default is kept, but the record is still dropped below.
    if (!s.recordedUid.isEmpty() && findByUid(s, s.recordedUid))
        m_shared->switchTo(s.recordedUid);
    s.recordedUid.clear();
    m_shared->save();
}

ports::BootstrapResult SimAudioRouting::firstRunBootstrap() {
    SimAudioState& s = m_shared->state;
    m_shared->record(QStringLiteral("first_run_bootstrap"));
    if (s.bootstrapRaises)
        throw std::runtime_error("simulated device listing failure");
    // "ok" stands when the driver was there already; a fresh installation changes it to
    // "installed".
    ports::BootstrapResult result{QStringLiteral("ok"), QString()};
    if (!s.driverInstalled) {
        if (!s.packageShipped) {
            return {QStringLiteral("missing"),
                    QStringLiteral("BlackHole audio driver is not installed. Download it from "
                                   "https://existential.audio/blackhole/ and run Lectaro again.")};
        }
        if (!s.installSucceeds)
            return {QStringLiteral("failed"), QStringLiteral("BlackHole installation failed or was cancelled.")};
        s.driverInstalled = true;
        // Driver and flag change in memory only here; each of the two ways out below saves them.
        s.devices.push_back({kBlackHoleName, kBlackHoleUid});
        result.blackhole = QStringLiteral("installed");
    }
    for (const SimOutputDevice& device : s.devices) {
        if (isRoutingDevice(device.name)) {
            m_shared->save();
            result.message = QStringLiteral("Using existing multi-output: ") + device.name;
            return result;
        }
    }
    // The new device plays to the current output and to the driver; it does not become the default.
    const SimOutputDevice* speakers = findByUid(s, s.defaultUid);
    // The name is copied before the push_back, which may move the list and leave speakers
    // dangling.
    const QString speakersName = speakers ? speakers->name : QString();
    s.devices.push_back({kRoutingName, kRoutingUid});
    m_shared->save();
    result.message = QStringLiteral("Created '") + kRoutingName + QStringLiteral("' with ") + speakersName +
                     QStringLiteral(" + BlackHole.");
    return result;
}

std::unique_ptr<ports::OutputRouter> SimAudioRouting::createRouter() {
    m_shared->record(QStringLiteral("create_router"));
    return std::make_unique<SimOutputRouter>(m_shared);
}

// Changes made through this reference reach the state file only with the next save.
SimAudioState& SimAudioRouting::state() {
    return m_shared->state;
}

void SimAudioRouting::save() {
    m_shared->save();
}

QString SimAudioRouting::defaultOutputName() const {
    const SimOutputDevice* device = findByUid(m_shared->state, m_shared->state.defaultUid);
    return device ? device->name : QString();
}

// The flags keep their defaults, driver and package both absent, so a bootstrap on this state
// answers "missing".
SimAudioState SimAudioRouting::freshMac() {
    SimAudioState state;
    state.devices = {{kSpeakersName, kSpeakersUid}};
    state.defaultUid = kSpeakersUid;
    return state;
}

SimAudioState SimAudioRouting::preparedMac() {
    SimAudioState state = freshMac();
    state.devices.push_back({kBlackHoleName, kBlackHoleUid});
    state.devices.push_back({kRoutingName, kRoutingUid});
    state.driverInstalled = true;
    return state;
}

// Returns false and leaves state untouched when the file cannot be opened or does not hold a JSON
// object.
bool SimAudioRouting::readStateFile(const QString& path, SimAudioState& state) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const std::optional<util::Json> parsed = util::Json::parse(file.readAll());
    if (!parsed || !parsed->isObject())
        return false;
    const util::Json& json = *parsed;
    SimAudioState read;
    for (const util::Json& device : json[u"devices"].array())
        read.devices.push_back({device[u"name"].toString(), device[u"uid"].toString()});
    read.defaultUid = json[u"default_uid"].toString();
    read.recordedUid = json[u"recorded_uid"].toString();
    read.driverInstalled = json[u"driver_installed"].toBool();
    read.packageShipped = json[u"package_shipped"].toBool();
    // The one flag that is true when its key is absent, matching the default in SimAudioState.
    read.installSucceeds = json[u"install_succeeds"].toBool(true);
    read.recoverRaises = json[u"recover_raises"].toBool();
    read.bootstrapRaises = json[u"bootstrap_raises"].toBool();
    read.startFails = json[u"start_fails"].toBool();
    read.stopFails = json[u"stop_fails"].toBool();
    read.calls = json[u"calls"].toStringList();
    read.switches = static_cast<int>(json[u"switches"].toInt());
    state = std::move(read);
    return true;
}

// The keys must match those in readStateFile(); a name changed on one side only would read back as
// a default.
bool SimAudioRouting::writeStateFile(const QString& path, const SimAudioState& state) {
    util::JsonArray devices;
    for (const SimOutputDevice& device : state.devices)
        devices.push_back(util::JsonObject{{QStringLiteral("name"), device.name}, {QStringLiteral("uid"), device.uid}});
    const util::Json json(util::JsonObject{
        {QStringLiteral("devices"), util::Json(std::move(devices))},
        {QStringLiteral("default_uid"), state.defaultUid},
        {QStringLiteral("recorded_uid"), state.recordedUid},
        {QStringLiteral("driver_installed"), state.driverInstalled},
        {QStringLiteral("package_shipped"), state.packageShipped},
        {QStringLiteral("install_succeeds"), state.installSucceeds},
        {QStringLiteral("recover_raises"), state.recoverRaises},
        {QStringLiteral("bootstrap_raises"), state.bootstrapRaises},
        {QStringLiteral("start_fails"), state.startFails},
        {QStringLiteral("stop_fails"), state.stopFails},
        {QStringLiteral("calls"), util::Json(state.calls)},
        {QStringLiteral("switches"), state.switches},
    });
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a process
    // killed halfway leaves the previous state readable. commit() also reports an earlier write
    // error.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(json.dump());
    return file.commit();
}

} // namespace lectaro::platform::sim
