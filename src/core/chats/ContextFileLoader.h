#pragma once

#include "core/chats/ContextFile.h"
#include "core/util/PostToUi.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace lectaro::chats {

// Reads one context file at a time on a thread of its own and hands the result to a receiver as a
// posted closure, so a 400-page reader never stops the window. While a read runs, further starts
// are refused. Destroying the loader cancels a read under way and waits for it (between pages or
// chunks, so briefly); its result is then never delivered.
class ContextFileLoader {
public:
    ContextFileLoader() = default;
    ~ContextFileLoader();
    ContextFileLoader(const ContextFileLoader&) = delete;
    ContextFileLoader& operator=(const ContextFileLoader&) = delete;

    // Starts reading `path`; `done` runs on the receiver's thread unless its guard is released or
    // the receiver gone. False (and nothing happens) while an earlier read is still running.
    bool start(const QString& path, std::shared_ptr<util::PostGuard> receiver, std::function<void(Extracted)> done);
    bool isBusy() const { return m_busy->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread m_thread;
};

} // namespace lectaro::chats
