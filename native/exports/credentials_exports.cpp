// hv_credentials: a fresh key pair and certificate for the caller to hand to
// the agent and to hv_stream.
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "exports/export_guard.h"
#include "exports/library_state.h"
#include "hv_commander.h"
#include "tls/credentials.h"

extern "C" int32_t hv_credentials(char* keyPem, int32_t* keyPemLen, char* certPem,
                                  int32_t* certPemLen) {
    return hv::runExport("hv_credentials", [&]() -> int32_t {
        std::lock_guard<std::mutex> lock(hv::library().apiMutex);
        if (keyPem == nullptr || keyPemLen == nullptr || certPem == nullptr ||
            certPemLen == nullptr) {
            hv::logMessage("hv_credentials called with a NULL buffer or length.");
            return HV_ERROR;
        }
        hv::Credentials credentials;
        // A PEM text that comes back empty counts as a failure even when createCredentials answers
        // Ok.
        if (hv::createCredentials(credentials) != hv::TlsResult::Ok || credentials.keyPem.empty() ||
            credentials.certPem.empty()) {
            hv::logMessage("hv_credentials called unsuccesfully.");
            return HV_ERROR;
        }
        const auto keyLength = static_cast<int64_t>(credentials.keyPem.size());
        const auto certLength = static_cast<int64_t>(credentials.certPem.size());
        // Both capacities are checked before either buffer is written, so a failing call leaves
        // the caller's buffers and lengths untouched: a 1,700-byte key with *keyPemLen 1,600
        // answers HV_ERROR with nothing copied.
        if (*keyPemLen < keyLength || *certPemLen < certLength) {
            hv::logMessage("hv_credentials called with not enough capacity in output strings.");
            return HV_ERROR;
        }
        // Exactly the PEM bytes are copied and no terminating NUL is added, so the caller must
        // read each text by the length written back below.
        std::memcpy(keyPem, credentials.keyPem.data(), credentials.keyPem.size());
        std::memcpy(certPem, credentials.certPem.data(), credentials.certPem.size());
        *certPemLen = static_cast<int32_t>(certLength);
        *keyPemLen = static_cast<int32_t>(keyLength);
        return HV_OK;
    });
}
