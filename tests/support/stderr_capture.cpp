/*
 * Points the standard error descriptor at a temporary file for the object's lifetime and reads
 * that file back on request, so output is caught whichever library writes it through that
 * descriptor.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velko_test {

StderrCapture::StderrCapture()
{
    char path[] = "/tmp/velko_stderr_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    m_path = path;
    // Text buffered before the switch must go to the old target, or it would land in the capture.
    fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    if (m_saved >= 0) {
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }
    if (!m_path.empty()) unlink(m_path.c_str());
}

std::vector<std::string> StderrCapture::Lines() const
{
    fflush(stderr);
    std::vector<std::string> lines;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> StderrCapture::Texts(const std::string& tag) const
{
    std::vector<std::string> texts;
    for (const std::string& line : Lines()) {
        // "<letter>/<tag>: <text>"
        if (line.size() > tag.size() + 3 && line[1] == '/' && line.compare(2, tag.size(), tag) == 0 &&
            line.compare(2 + tag.size(), 2, ": ") == 0) {
            // With tag "abc", the line "I/abc: hi" has its text at index 7, which is 3 + 4.
            texts.push_back(line.substr(tag.size() + 4));
        }
    }
    return texts;
}

}  // namespace velko_test
