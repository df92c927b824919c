// Resident size of a host with 1, 16 and 128 CAN clients of libpxdr32
// connected to one adapter (all filters open). The simulator runs in a
// child process forked before the driver is loaded, so that only the driver
// and the benchmark count. The baseline is the resident size once the library is loaded and
// its data directory set, before the first connect; the runs go up from 1
// to 128 clients, each adding clients to those of the run before.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "can_bench_session.h"

namespace {

using namespace velko_bench;

// VmRSS (or another field of /proc/self/status) in kB.
double StatusKb(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
    }
    return 0;
}

// The simulated host (tests/bindings/api_session.h: the simulator and the
// data directory pointing the driver at it) in a child process; it ends
// when this process closes its end of the pipe, or dies.
class ForkedHost {
public:
    // The data directory, or empty with the reason in *error.
    std::string Start(std::string* error)
    {
        int control[2], ready[2];
        if (pipe(control) != 0 || pipe(ready) != 0) {
            *error = "pipe";
            return {};
        }
        m_child = fork();
        if (m_child < 0) {
            *error = "fork";
            return {};
        }
        if (m_child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(control[1]);
            close(ready[0]);
            {
                SimulatedHost host;
                const std::string answer = host.started ? host.DataDir() : std::string();
                if (write(ready[1], answer.c_str(), answer.size() + 1) < 0) _exit(1);
                close(ready[1]);
                char c;
                while (read(control[0], &c, 1) > 0) {
                }
            }
            _exit(0);
        }
        close(control[0]);
        close(ready[1]);
        m_control = control[1];
        std::string dir;
        char c;
        while (read(ready[0], &c, 1) == 1 && c != '\0') dir += c;
        close(ready[0]);
        if (dir.empty()) *error = "the simulated host did not start";
        return dir;
    }

    ~ForkedHost()
    {
        if (m_control >= 0) close(m_control);
        if (m_child > 0) waitpid(m_child, nullptr, 0);
    }

private:
    pid_t m_child = -1;
    int m_control = -1;
};

// libpxdr32 loaded after the fork, pointed at the child's data directory.
struct MemoryHost {
    ForkedHost simulated;
    std::string error;
    std::unique_ptr<FamilyLibrary> lib;
    ClientConnectFn connect = nullptr;
    SendCommandFn command = nullptr;
    double baselineKb = 0;
    double baselineThreads = 0;
    std::vector<short> clients;
};

MemoryHost& TheMemoryHost()
{
    static MemoryHost* m = [] {
        auto* host = new MemoryHost;
        // Forked while this process has no other thread yet.
        const std::string dir = host->simulated.Start(&host->error);
        if (!dir.empty()) {
            host->lib = std::make_unique<FamilyLibrary>("pxdr32");
            host->lib->Get<SetPathFn>("VelkoSetDataPath")(dir.c_str());
            host->connect = host->lib->Get<ClientConnectFn>("RP1210_ClientConnect");
            host->command = host->lib->Get<SendCommandFn>("RP1210_SendCommand");
            host->baselineKb = StatusKb("VmRSS");
            host->baselineThreads = static_cast<double>(ThreadIds().size());
        }
        return host;
    }();
    return *m;
}

void BM_ResidentWithClients(benchmark::State& state)
{
    MemoryHost& m = TheMemoryHost();
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    const size_t wanted = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        while (m.clients.size() < wanted) {
            char protocol[] = "CAN";
            const short id = m.connect(nullptr, 2, protocol, 0, 0, 0);
            if (id < 0 || id > 127 || m.command(3, id, nullptr, 0) != 0) {
                state.SkipWithError(("client " + std::to_string(m.clients.size() + 1) + ": " + std::to_string(id)).c_str());
                return;
            }
            m.clients.push_back(id);
        }
    }
    const double rss = StatusKb("VmRSS");
    state.counters["baseline_kb"] = m.baselineKb;
    state.counters["vmrss_kb"] = rss;
    state.counters["growth_kb"] = rss - m.baselineKb;
    state.counters["growth_per_client_kb"] = (rss - m.baselineKb) / static_cast<double>(wanted);
    state.counters["baseline_threads"] = m.baselineThreads;
    state.counters["threads"] = static_cast<double>(ThreadIds().size());
}
BENCHMARK(BM_ResidentWithClients)->ArgName("clients")->Arg(1)->Arg(16)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
