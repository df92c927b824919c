#include "process_threads.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "wait_until.h"

namespace velko_test {

int ThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

std::string ThreadNames()
{
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + " ";
        }
        closedir(dir);
    }
    return names;
}

int BaselineThreads()
{
    std::thread([] {}).join();
    // A thread just joined may still be listed for a moment.
    int fewest = ThreadCount();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fewest = std::min(fewest, ThreadCount());
    }
    return fewest;
}

int WaitForThreadCount(int limit, int timeoutMs)
{
    int count = ThreadCount();
    WaitUntil(
        [&] {
            count = ThreadCount();
            return count <= limit;
        },
        timeoutMs);
    return count;
}

}  // namespace velko_test
