// Small text helpers of HTTP the framing, the conditions and the codings
// share: names and tokens compared without case, values without their
// surrounding blanks.  Inline: each is a few instructions on a hot path.
#pragma once

#include <algorithm>
#include <string_view>

namespace zs {

// HTTP's names and tokens are ASCII: folded without the C library's
// locale-aware call per byte, which cost a twentieth of a request.
constexpr char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline bool iguales_sin_caso(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return minuscula(x) == minuscula(y); });
}

// Without the blanks (space, TAB) around it.
inline std::string_view recortar(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace zs
