#include "core/chats/ContextFileLoader.h"

namespace lectaro::chats {

ContextFileLoader::~ContextFileLoader() {
    m_cancel->store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool ContextFileLoader::start(const QString& path, std::shared_ptr<util::PostGuard> receiver,
                              std::function<void(Extracted)> done) {
    if (m_busy->exchange(true))
        return false;
    if (m_thread.joinable())
        m_thread.join(); // the previous read has finished (busy was false); only its thread is left
    m_thread = std::thread(
        [path, receiver = std::move(receiver), done = std::move(done), busy = m_busy, cancel = m_cancel]() mutable {
            Extracted result = loadContextFile(path, cancel.get());
            if (cancel->load())
                return;
            // Busy ends on the receiver's thread, right before the result is applied, so a Load pressed
            // meanwhile is still refused and the next one starts only after this one's text is in.
            const bool posted = receiver->post([done = std::move(done), result = std::move(result), busy]() mutable {
                busy->store(false);
                done(std::move(result));
            });
            if (!posted)
                busy->store(false);
        });
    return true;
}

} // namespace lectaro::chats
