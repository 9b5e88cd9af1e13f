#include "exports/library_state.h"

#include "base/log.h"

namespace hv {

Network::Network(int32_t& error) : m_platform(error) {
    if (error != 0) logMessage("Could not create Network");
}

LibraryState::~LibraryState() {
    std::unique_ptr<EventDispatcher> ending;
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        releaseNetSessionsInUse(sessions);
        ending = std::move(dispatcher);
    }
    // Stopped outside apiMutex: a callback still running may be waiting for
    // it. When the process ends inside a callback this is the dispatcher's
    // own thread, which the dispatcher then lets go instead of joining.
    if (ending) ending->stop();
}

LibraryState& library() {
    static LibraryState state;
    return state;
}

}  // namespace hv
