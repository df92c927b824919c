// Runs a Java program (the Java test program of tests/bindings/java/, the
// Java host of tools/java-host/) in a Java VM of its own with -Xcheck:jni,
// loading one family library, and collects what it printed.
// Header-only, so that the build's paths come from the test.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace velko_test {

// A directory of its own, removed at the end.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/velko_java_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::string command = "rm -rf '" + m_path + "'";
        if (system(command.c_str()) != 0) {
            // Leaves the directory behind.
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(m_path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

struct JavaRun {
    int status = -1;  // the VM's exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;

    bool OutHas(const std::string& part) const { return out.find(part) != std::string::npos; }
    bool ErrHas(const std::string& part) const { return err.find(part) != std::string::npos; }
    // -Xcheck:jni reports misuse as warnings or fatal errors, on either stream.
    bool JniComplained() const
    {
        return OutHas("WARNING") || ErrHas("WARNING") || OutHas("FATAL ERROR") || ErrHas("FATAL ERROR");
    }
    std::string Both() const { return "--- stdout\n" + out + "--- stderr\n" + err; }
};

// The Java program MAIN_AND_ARGS (its class and arguments) on classPath with
// libLIBRARY.so, in a VM with -Xcheck:jni that is stopped after 60 s. In a
// sanitizer build the VM runs with the sanitizer's runtime preloaded
// (VELKO_JAVA_ENVIRONMENT). The VM is killed when the test process ends
// first (stopped by CTest's time-out, say): a VM left behind would keep its
// sockets, the discovery ports among them, past the test's locks.
inline JavaRun RunJavaProgram(const std::string& library, const std::string& classPath,
                              const std::string& mainAndArgs)
{
    TempDir output;
    const std::string command = std::string("exec env ") + VELKO_JAVA_ENVIRONMENT + " " + VELKO_JAVA_EXECUTABLE +
                                " -Xcheck:jni -Djava.library.path=" VELKO_TEST_LIBRARY_DIR +
                                " -Dcom.velko.rp1210.library=" + library + " -cp " + classPath + " " +
                                mainAndArgs + " >'" + output.path() + "/out' 2>'" + output.path() + "/err'";
    JavaRun run;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // sh execs env, env execs the VM: one process, which keeps the signal.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.status = ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = output.Read("out");
    run.err = output.Read("err");
    return run;
}

// The Java test program: NativesScenario ARGS with libLIBRARY.so.
inline JavaRun RunJavaScenario(const std::string& library, const std::string& args)
{
    return RunJavaProgram(library, VELKO_JAVA_CLASS_PATH, "com.velko.rp1210.tests.NativesScenario " + args);
}

}  // namespace velko_test
