/*
 * Reads, adds, replaces and deletes secrets as generic-password items, each found by the pair of
 * service name and account. Every operation first fetches the two function tables through apis(),
 * then builds its query dictionaries with a Refs object that releases them on return. Nothing is
 * cached between calls except the service name. Failures come back as an empty optional or false,
 * with no detail about the cause.
 */
#include "platform/mac/KeychainStore.h"

#include "core/routing/OutputDevices.h"
#include "platform/mac/MacFrameworks.h"

#include <QByteArray>

#include <vector>

namespace lectaro::platform::mac {

namespace {

// Owns the CoreFoundation objects made for one keychain call.
class Refs {
public:
    // Keeps a reference to the function table, which must outlive this object because the
    // destructor calls through it.
    Refs(const AudioApi& cf) : m_cf(cf) {}
    ~Refs() {
        for (CFTypeRef ref : m_refs) {
            // CFRelease must not be given null, and keep() accepts null from a failed create or
            // lookup.
            if (ref)
                m_cf.CFRelease(ref);
        }
    }
    Refs(const Refs&) = delete;
    Refs& operator=(const Refs&) = delete;

    // Takes over one reference and returns the same pointer, so a create call can be wrapped in
    // place. Pass only objects the caller owns: the framework's constants, such as kSecClass,
    // would be released wrongly.
    CFTypeRef keep(CFTypeRef ref) {
        m_refs.push_back(ref);
        return ref;
    }
    CFStringRef string(const QString& text) {
        return keep(m_cf.CFStringCreateWithCString(nullptr, text.toUtf8().constData(), kCFStringEncodingUTF8));
    }
    CFDictionaryRef dictionary(const std::vector<std::pair<const void*, const void*>>& entries) {
        std::vector<const void*> keys;
        std::vector<const void*> values;
        for (const auto& [key, value] : entries) {
            keys.push_back(key);
            values.push_back(value);
        }
        // The callbacks make the dictionary retain its keys and values, so it does not matter that
        // Refs releases the strings before the dictionary that holds them.
        return keep(m_cf.CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                                            m_cf.kCFTypeDictionaryKeyCallBacks, m_cf.kCFTypeDictionaryValueCallBacks));
    }

private:
    const AudioApi& m_cf;
    std::vector<CFTypeRef> m_refs;
};

struct Apis {
    const AudioApi& cf;
    const KeychainApi& sec;
};

// Turns a framework that cannot be loaded into an empty result. The CoreFoundation calls come from
// audioApi(), so the keychain also needs CoreAudio to load.
std::optional<Apis> apis() {
    try {
        return Apis{audioApi(), keychainApi()};
    } catch (const routing::DeviceError&) {
        return std::nullopt;
    }
}

} // namespace

KeychainStore::KeychainStore(QString service) : m_service(std::move(service)) {}

std::optional<QString> KeychainStore::read(const QString& account) {
    const std::optional<Apis> api = apis();
    if (!api)
        return std::nullopt;
    const KeychainApi& sec = api->sec;
    Refs refs(api->cf);
    // Asking for the data with a limit of one makes the result a single data object rather than
    // attributes or an array.
    const CFDictionaryRef query = refs.dictionary({{sec.kSecClass, sec.kSecClassGenericPassword},
                                                   {sec.kSecAttrService, refs.string(m_service)},
                                                   {sec.kSecAttrAccount, refs.string(account)},
                                                   {sec.kSecReturnData, sec.kCFBooleanTrue},
                                                   {sec.kSecMatchLimit, sec.kSecMatchLimitOne}});
    CFTypeRef data = nullptr;
    if (sec.SecItemCopyMatching(query, &data) != errSecSuccess || !data) {
        refs.keep(data);
        return std::nullopt;
    }
    // A "copy" call hands its result to the caller, so it is released with the rest; the QString
    // below has its own copy by then.
    refs.keep(data);
    const CFIndex length = sec.CFDataGetLength(data);
    const std::uint8_t* bytes = sec.CFDataGetBytePtr(data);
    // A length of 0 is a stored empty secret and yields an empty string, which differs from the
    // nullopt of a missing item.
    if (length < 0 || (length > 0 && !bytes))
        return std::nullopt;
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length));
}

// Tries to add first and updates only when the item exists, so no separate lookup is needed.
bool KeychainStore::write(const QString& account, const QString& secret) {
    const std::optional<Apis> api = apis();
    if (!api)
        return false;
    const KeychainApi& sec = api->sec;
    Refs refs(api->cf);
    const QByteArray utf8 = secret.toUtf8();
    // The size is in bytes, not characters: "é" is stored as 2 bytes.
    const CFDataRef data =
        refs.keep(sec.CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(utf8.constData()), utf8.size()));
    const CFStringRef service = refs.string(m_service);
    const CFStringRef accountRef = refs.string(account);
    const CFDictionaryRef item = refs.dictionary({{sec.kSecClass, sec.kSecClassGenericPassword},
                                                  {sec.kSecAttrService, service},
                                                  {sec.kSecAttrAccount, accountRef},
                                                  {sec.kSecValueData, data}});
    const OSStatus added = sec.SecItemAdd(item, nullptr);
    if (added == errSecSuccess)
        return true;
    if (added != errSecDuplicateItem)
        return false;
    // An item for the account exists already: replace its secret.
    const CFDictionaryRef query = refs.dictionary({{sec.kSecClass, sec.kSecClassGenericPassword},
                                                   {sec.kSecAttrService, service},
                                                   {sec.kSecAttrAccount, accountRef}});
    // Holds only what changes; the query above selects the item, whose service and account stay as
    // they are.
    const CFDictionaryRef update = refs.dictionary({{sec.kSecValueData, data}});
    return sec.SecItemUpdate(query, update) == errSecSuccess;
}

bool KeychainStore::remove(const QString& account) {
    const std::optional<Apis> api = apis();
    if (!api)
        return false;
    const KeychainApi& sec = api->sec;
    Refs refs(api->cf);
    const CFDictionaryRef query = refs.dictionary({{sec.kSecClass, sec.kSecClassGenericPassword},
                                                   {sec.kSecAttrService, refs.string(m_service)},
                                                   {sec.kSecAttrAccount, refs.string(account)}});
    const OSStatus status = sec.SecItemDelete(query);
    // An item that was not there counts as removed, so removing twice succeeds both times.
    return status == errSecSuccess || status == errSecItemNotFound;
}

} // namespace lectaro::platform::mac
