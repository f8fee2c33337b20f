// Lexical path handling: no file-system access.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file by lexical rules alone: repeated "/" folded, "."
// dropped, "dir/.." removed, ".." at the root dropped; an empty result is ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace base
