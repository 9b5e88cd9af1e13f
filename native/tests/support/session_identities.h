// Test support: the two ends of a session and a stranger, each with Ed25519
// credentials the library made, once per test process.
#pragma once

#include <gtest/gtest.h>

#include "tls/credentials.h"

namespace hvtest {

struct SessionIdentities {
    hv::Credentials commander;
    hv::Credentials agent;
    hv::Credentials stranger;  // trusted by nobody
    SessionIdentities() {
        EXPECT_EQ(hv::createCredentials(commander), hv::TlsResult::Ok);
        EXPECT_EQ(hv::createCredentials(agent), hv::TlsResult::Ok);
        EXPECT_EQ(hv::createCredentials(stranger), hv::TlsResult::Ok);
    }
};

// Made on first use and kept for the life of the process.
inline const SessionIdentities& ids() {
    static const SessionIdentities* shared = new SessionIdentities;
    return *shared;
}

}  // namespace hvtest
