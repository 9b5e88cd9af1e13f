#include "exports/library_state.h"

#include "base/log.h"

namespace hv {

std::optional<Network> Network::create() {
    std::optional<Platform> platform = Platform::create();
    if (!platform) {
        logMessage("Could not create Network");
        return std::nullopt;
    }
    return Network(*platform);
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
