// Test support: network namespaces that a test creates as hosts of its own,
// joined by veth links, so that several hosts with public-looking addresses
// run on one machine and all traffic stays inside them. Needs root; tests
// ask netNamespacesAvailable() first and skip with its reason.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run_process.h"

namespace hvtest {

inline ProcessResult ipCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, {.timeout = std::chrono::seconds(60)});
}

// A named network namespace, deleted with everything in it when the object
// goes.
class NetNamespace {
public:
    explicit NetNamespace(std::string name) : m_name(std::move(name)) {
        const ProcessResult added = ipCommand({"netns", "add", m_name});
        m_ok = added.exitStatus == 0;
        if (!m_ok) m_problem = added.describe();
        if (m_ok) run({"link", "set", "lo", "up"});
    }
    ~NetNamespace() {
        if (m_ok) ipCommand({"netns", "del", m_name});
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return m_ok; }
    const std::string& problem() const { return m_problem; }
    const std::string& name() const { return m_name; }

    // `ip` inside the namespace; true when it succeeded.
    bool run(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"-n", m_name};
        all.insert(all.end(), args.begin(), args.end());
        return ipCommand(all).exitStatus == 0;
    }

    // argv prefixed so that the program runs inside the namespace.
    std::vector<std::string> exec(const std::vector<std::string>& argv) const {
        std::vector<std::string> all = {"ip", "netns", "exec", m_name};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    // Runs work on a thread that has entered the namespace: the sockets it
    // creates belong to the namespace for good. False when entering failed.
    bool within(const std::function<void()>& work) const {
        bool entered = false;
        std::thread thread([&] {
            const int fd = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) work();
        });
        thread.join();
        return entered;
    }

private:
    std::string m_name;
    bool m_ok = false;
    std::string m_problem;
};

// A veth link between two namespaces: one end in each, named as given.
inline bool vethLink(const NetNamespace& a, const std::string& aEnd, const std::string& aAddress,
                     const NetNamespace& b, const std::string& bEnd, const std::string& bAddress) {
    return ipCommand({"link", "add", aEnd, "netns", a.name(), "type", "veth", "peer", "name", bEnd,
                      "netns", b.name()})
                   .exitStatus == 0 &&
           a.run({"addr", "add", aAddress, "dev", aEnd}) &&
           b.run({"addr", "add", bAddress, "dev", bEnd}) && a.run({"link", "set", aEnd, "up"}) &&
           b.run({"link", "set", bEnd, "up"});
}

// Empty when the machine lets a test create namespaces, else the reason.
inline std::string netNamespacesUnavailable() {
    if (geteuid() != 0) return "network namespaces need root";
    NetNamespace probe("hvprobe-" + std::to_string(getpid()));
    if (!probe.ok()) return "cannot create a network namespace: " + probe.problem();
    bool entered = probe.within([] {});
    if (!entered) return "cannot enter a network namespace";
    return {};
}

}  // namespace hvtest
