/*
 * Prints one debug line with its newline in a single fwrite, then flushes so it appears at once.
 */
#include "portability/debug_output.h"

#include <cstdio>
#include <string>

#include "portability/wide_format.h"

void OutputDebugString(const wchar_t* text)
{
    if (text == nullptr) {
        return;
    }
    std::string line = NarrowForOutput(text);
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}
