// Names for parameterised test cases that CTest can run one by one: the
// case's index and a readable text, every character that a test name may
// not hold turned into '_'.
#pragma once

#include <cctype>
#include <string>

namespace velko_test {

inline std::string ParamName(size_t index, const std::string& text)
{
    std::string name = std::to_string(index);
    if (!text.empty()) name += '_';
    for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace velko_test
