// Texts of user and group ids, mode words and device numbers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace plat {

// The user or group name, or the number as text when there is none.
std::string fmtuid(int uid);
std::string fmtgid(int gid);

// User and group names for many lines: each id is looked up once, and the
// text kept for the next line that shows it.
struct IdNames {
  std::unordered_map<int, std::string> users;
  std::unordered_map<int, std::string> groups;
};
// fmtuid and fmtgid through the cache.
const std::string& cached_uid(IdNames* names, int uid);
const std::string& cached_gid(IdNames* names, int gid);

// An ls-style ten-character mode text such as "-rwxr-xr-x" for a mode word
// in the usual encoding (type in mode & 0170000).  flags is reserved.
std::string fmtmode(uint32_t mode, int flags);

// "major,minor" of a device number.
std::string fmtdev(uint32_t rdev);

// Blocks of 1024 bytes used, from a stored count of 512-byte blocks or,
// when that is 0, from the size.
long _iblocks(int64_t blocks512, int64_t size);

}  // namespace plat
