// Runs the Java test program (tests/bindings/java/) in a Java VM of its own
// with -Xcheck:jni, loading one family library, and collects what it printed.
// Header-only, so that the build's paths come from the test.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

// NativesScenario ARGS with libLIBRARY.so; the VM is stopped after 60 s. In
// a sanitizer build the VM runs with the sanitizer's runtime preloaded
// (VELKO_JAVA_ENVIRONMENT).
inline JavaRun RunJavaScenario(const std::string& library, const std::string& args)
{
    TempDir output;
    std::string command = std::string("timeout 60 env ") + VELKO_JAVA_ENVIRONMENT + " " + VELKO_JAVA_EXECUTABLE +
                          " -Xcheck:jni -Djava.library.path=" VELKO_TEST_LIBRARY_DIR +
                          " -Dcom.velko.rp1210.library=" + library + " -cp " VELKO_JAVA_CLASS_PATH +
                          " com.velko.rp1210.tests.NativesScenario " + args + " >'" + output.path() + "/out' 2>'" +
                          output.path() + "/err'";
    JavaRun run;
    const int status = system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = output.Read("out");
    run.err = output.Read("err");
    return run;
}

}  // namespace velko_test
