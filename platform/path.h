// Path canonicalisation, and the parts of a path.
#pragma once

#include <string>

namespace plat {

// The last component of path: the part after its last '/', or all of it.
const char* path_base(const char* path);

// The directory that holds path's last component: the part before its last
// '/', "/" when that is the only one, "." when there is none.
std::string path_dir(const char* path);

// Canonicalises path in place, without making it absolute: flag 1 removes
// doubled '/', "." components and a trailing '/'; flag 2 also folds "x/.."
// pairs ("/.." is "/"; leading ".." of a relative path stay).  A path that
// is empty after canonicalisation becomes ".".  Answers path, or null for a
// null or empty path.
char* pathcanon(char* path, int flags);

}  // namespace plat
