/*
 * Measures the CPU time and context switches of a process's threads over an interval, from Linux's
 * per-thread files under /proc/<pid>/task. sampleLoad sums each thread's counters at one instant,
 * optionally leaving one thread out. measureLoad takes two such samples around a sleep and turns
 * their growth into a share of one core and a rate per second.
 */
#include "process_load.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

namespace {

// Time on the CPU in nanoseconds: the first field of schedstat.
bool readCpuNs(const std::string& task, unsigned long long& ns) {
    // Reading fails when the thread has gone and its file cannot be opened, or when the first
    // field is not a number.
    std::ifstream in(task + "/schedstat");
    return static_cast<bool>(in >> ns);
}

bool readSwitches(const std::string& task, unsigned long long& switches) {
    std::ifstream in(task + "/status");
    if (!in) return false;
    std::string line;
    unsigned long long sum = 0;
    int found = 0;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test, so the voluntary prefix never matches the
        // nonvoluntary line.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            sum += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            ++found;
        }
    }
    switches = sum;
    // Both counters must be present, since one alone would understate the sum.
    return found == 2;
}

}  // namespace

std::optional<LoadSample> sampleLoad(pid_t pid, pid_t except) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return std::nullopt;
    LoadSample sample;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // Each directory name is a thread id; an except of 0 leaves every thread in.
        if (except != 0 && std::atoi(entry->d_name) == except) continue;
        const std::string task = tasks + "/" + entry->d_name;
        unsigned long long ns = 0;
        unsigned long long switches = 0;
        // A thread that ended meanwhile counts for nothing.
        if (!readCpuNs(task, ns) || !readSwitches(task, switches)) continue;
        sample.cpuNs += ns;
        sample.switches += switches;
    }
    closedir(dir);
    return sample;
}

std::optional<Load> measureLoad(pid_t pid, std::chrono::milliseconds interval, pid_t except) {
    const std::optional<LoadSample> before = sampleLoad(pid, except);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(interval);
    const std::optional<LoadSample> after = sampleLoad(pid, except);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!before || !after || seconds <= 0) return std::nullopt;
    // A thread that ended during the interval takes its counts with it.
    auto grown = [](unsigned long long a, unsigned long long b) { return b > a ? static_cast<double>(b - a) : 0.0; };
    Load load;
    // For example, 500,000,000 ns more CPU over 10 s gives 0.5 / 10 * 100 = 5 % of a core.
    load.cpuPercent = grown(before->cpuNs, after->cpuNs) / 1e9 / seconds * 100;
    load.wakeupsPerSecond = grown(before->switches, after->switches) / seconds;
    return load;
}

}  // namespace bench
