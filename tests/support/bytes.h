#pragma once
// Hand-made wire input, written byte by byte as numbers.
#include <initializer_list>
#include <string>

namespace testsupport {

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

} // namespace testsupport
