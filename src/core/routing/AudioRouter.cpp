/*
 * Moves the system's default output to a device that feeds the capture driver and later puts the
 * earlier output back. start() chooses the target by name, switches to it, and keeps the replaced
 * output's UID both in memory and in a small JSON state file. stop() restores from the copy in
 * memory, while recoverFromCrash() works from the file, for a run that ended before stop(). Both
 * look the UID up in a freshly read device list, because switching needs the numeric id.
 */
#include "core/routing/AudioRouter.h"

#include "core/config/Constants.h"
#include "core/util/Json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace lectaro::routing {

namespace {

// Returns a copy rather than a pointer, because recoverFromCrash() passes a temporary list that is
// gone once the call's statement ends.
std::optional<OutputDevice> byUid(const std::vector<OutputDevice>& devices, const QString& uid) {
    for (const OutputDevice& device : devices) {
        if (device.uid == uid)
            return device;
    }
    return std::nullopt;
}

// The result is ignored, so a file that was never written is no error. The catch keeps the
// noexcept callers from ending the program.
void removeFile(const QString& path) noexcept {
    try {
        QFile::remove(path);
    } catch (...) {
    }
}

} // namespace

// Entries must be lower case: isAggregateRoutingDevice() lowers the device name but not the
// keyword.
const QStringList& preferredAggregateKeywords() {
    // Russian system names: the stems of "multi-output" and "aggregate".
    static const QStringList keywords{
        QStringLiteral("lectaro"),
        QStringLiteral("multi-output"),
        QStringLiteral("multi output"),
        QString::fromUtf8("\xd0\xbc\xd0\xbd\xd0\xbe\xd0\xb3\xd0\xbe\xd0\xb2\xd1\x8b\xd1\x85"),
        QStringLiteral("aggregate"),
        QString::fromUtf8("\xd0\xb0\xd0\xb3\xd1\x80\xd0\xb5\xd0\xb3\xd0\xb0\xd1\x82"),
    };
    return keywords;
}

bool isAggregateRoutingDevice(const QString& name) {
    const QString lower = name.toLower();
    for (const QString& keyword : preferredAggregateKeywords()) {
        if (lower.contains(keyword))
            return true;
    }
    return false;
}

AudioRouter::AudioRouter(std::shared_ptr<OutputDevices> devices, QString stateFile)
    : m_devices(std::move(devices)), m_stateFile(std::move(stateFile)) {}

QString AudioRouter::defaultStateFile() {
    return QDir::home().filePath(QStringLiteral("Library/Application Support/") +
                                 QLatin1String(config::DATA_FOLDER_NAME) + QStringLiteral("/audio_state.json"));
}

std::optional<QString> AudioRouter::start() {
    if (!isBlackholeInstalled(*m_devices))
        return std::nullopt;
    // The pointers current and target below point into this list, so it must stay unchanged until
    // the function returns.
    const std::vector<OutputDevice> devices = m_devices->listOutputDevices();

    std::uint32_t currentId = 0;
    try {
        currentId = m_devices->defaultOutputDevice();
    } catch (const DeviceError&) {
        return std::nullopt;
    }
    const OutputDevice* current = nullptr;
    for (const OutputDevice& device : devices) {
        if (device.id == currentId) {
            current = &device;
            break;
        }
    }
    // A default output that is not in the list has no known UID, so a switch away from it could
    // not be undone.
    if (!current)
        return std::nullopt;

    // Already routed (by us earlier or by the user): nothing to switch, nothing to undo.
    if (isAggregateRoutingDevice(current->name)) {
        m_previousUid.reset();
        return current->name;
    }

    // Two passes give a multi-output device priority over the bare driver whatever the list order:
    // "BlackHole 2ch" followed by "Lectaro Output" selects "Lectaro Output". Within a pass the
    // first match wins.
    const OutputDevice* target = nullptr;
    for (const OutputDevice& device : devices) {
        if (isAggregateRoutingDevice(device.name)) {
            target = &device;
            break;
        }
    }
    if (!target) {
        for (const OutputDevice& device : devices) {
            if (isBlackholeName(device.name)) {
                target = &device;
                break;
            }
        }
    }
    if (!target)
        return std::nullopt;

    // Set before the switch and cleared again if the switch fails, so stop() acts only on a switch
    // that took place.
    m_previousUid = current->uid;
    try {
        m_devices->setDefaultOutputDevice(target->id);
    } catch (const DeviceError&) {
        m_previousUid.reset();
        return std::nullopt;
    }
    // A failure to write the file is not reported. The switch stays in force and stop() can still
    // undo it from memory.
    persistState();
    return target->name;
}

// If the earlier output has been unplugged, byUid() finds nothing and the default is left as it
// is.
void AudioRouter::stop() noexcept {
    if (!m_previousUid)
        return;
    try {
        const std::vector<OutputDevice> devices = m_devices->listOutputDevices();
        if (const std::optional<OutputDevice> previous = byUid(devices, *m_previousUid))
            m_devices->setDefaultOutputDevice(previous->id);
    } catch (...) {
        // A restore that failed is not retried; the state file goes either way.
    }
    m_previousUid.reset();
    clearState();
}

std::optional<QString> AudioRouter::recoverFromCrash(OutputDevices& devices, const QString& stateFile) noexcept {
    std::optional<QString> restored;
    try {
        QFile file(stateFile);
        if (file.exists() && file.open(QIODevice::ReadOnly)) {
            const std::optional<util::Json> state = util::Json::parse(file.readAll());
            file.close();
            // An unparsable file, a value that is not an object, or an absent entry all end as an
            // empty UID, and then no device is touched.
            const QString uid = state && state->isObject() ? (*state)[u"previous_uid"].toString() : QString();
            if (!uid.isEmpty()) {
                const std::optional<OutputDevice> previous = byUid(devices.listOutputDevices(), uid);
                if (previous) {
                    devices.setDefaultOutputDevice(previous->id);
                    restored = previous->name;
                }
            }
        }
    } catch (...) {
        restored.reset();
    }
    // Stands outside the try block so that a damaged record, or one whose device has gone, is
    // dropped too and not tried again at each start.
    removeFile(stateFile);
    return restored;
}

// Needs m_previousUid to be set, since it is dereferenced without a check; start() calls this only
// after a successful switch.
void AudioRouter::persistState() const noexcept {
    try {
        if (!QDir().mkpath(QFileInfo(m_stateFile).absolutePath()))
            return;
        util::JsonObject state;
        state.insert(QStringLiteral("previous_uid"), *m_previousUid);
        // Written whole or not at all: a crash mid-write must not leave a torn record.
        QSaveFile file(m_stateFile);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(util::Json(state).dump());
        // After a failed write, commit() discards the temporary file and leaves any earlier state
        // file alone.
        file.commit();
    } catch (...) {
    }
}

void AudioRouter::clearState() const noexcept {
    removeFile(m_stateFile);
}

} // namespace lectaro::routing
