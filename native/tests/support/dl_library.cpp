/*
 * Opens the library on the first call to any of the three accessors and resolves each C function
 * by its exported name into one shared HvApi table. A failed open leaves every slot null and keeps
 * the loader's message as the error.
 */
#include "dl_library.h"

#include <dlfcn.h>

namespace hvtest {

namespace {

struct Loaded {
    void* handle = nullptr;
    HvApi api;
    std::string error;

    Loaded() {
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than
        // at a later call.
        handle = dlopen(HV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            error = why ? why : "dlopen failed";
            return;
        }
        bind(api.create, "hv_create");
        bind(api.destroy, "hv_destroy");
        bind(api.log, "hv_log");
        bind(api.newVirtualTerminal, "hv_newVirtualTerminal");
        bind(api.free, "hv_free");
        bind(api.addOutputs, "hv_addOutputs");
        bind(api.inputs, "hv_inputs");
        bind(api.convertRelays, "hv_convertRelays");
        bind(api.stream, "hv_stream");
        bind(api.virtualTerminalMessage, "hv_virtualTerminalMessage");
        bind(api.virtualTerminalResize, "hv_virtualTerminalResize");
        bind(api.credentials, "hv_credentials");
    }

    template <typename F>
    void bind(F& slot, const char* name) {
        // dlsym answers null for a name that is not exported, so that slot stays null.
        slot = reinterpret_cast<F>(dlsym(handle, name));
    }
};

Loaded& loaded() {
    // Built on first use and never deleted, so the handle stays open and the function pointers
    // stay valid until the process ends.
    static Loaded* l = new Loaded;  // kept loaded until the process ends
    return *l;
}

}  // namespace

const HvApi& hvApi() { return loaded().api; }
const std::string& hvLoadError() { return loaded().error; }
void* hvHandle() { return loaded().handle; }

}  // namespace hvtest
