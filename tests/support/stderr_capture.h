// Collects what the process writes to standard error while the scope lives
// (a loaded family library logs there), for tests that read the library's
// log lines.
#pragma once

#include <string>
#include <vector>

namespace velko_test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far, split at line ends.
    std::vector<std::string> Lines() const;
    // The texts of the lines "<letter>/<tag>: <text>" with this tag.
    std::vector<std::string> Texts(const std::string& tag) const;

private:
    int m_saved = -1;
    std::string m_path;
};

}  // namespace velko_test
