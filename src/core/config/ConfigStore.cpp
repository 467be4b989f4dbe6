// Placeholder until the configuration store lands.
#include "core/config/ConfigStore.h"

namespace lectaro::config {
QString dataDir() { return {}; }
void resetConfigCache() {}
QString configString(const QString&, const QString& fallback) { return fallback; }
} // namespace lectaro::config
