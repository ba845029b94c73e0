// Path canonicalisation.
#pragma once

namespace plat {

// Canonicalises path in place, without making it absolute: flag 1 removes
// doubled '/', "." components and a trailing '/'; flag 2 also folds "x/.."
// pairs ("/.." is "/"; leading ".." of a relative path stay).  A path that
// is empty after canonicalisation becomes ".".  Answers path, or null for a
// null or empty path.
char* pathcanon(char* path, int flags);

}  // namespace plat
