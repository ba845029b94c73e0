// Texts of user and group ids, mode words, device numbers and block counts.
#include "platform/ids.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <string>

namespace plat {

// The name is copied out, since getpwuid may reuse its storage on the next lookup. Negative ids
// skip the lookup and come out as numbers, such as "-1".
std::string fmtuid(int uid) {
  if (uid >= 0) {
    if (const struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid)); pw != nullptr && pw->pw_name != nullptr)
      return pw->pw_name;
  }
  return std::to_string(uid);
}

std::string fmtgid(int gid) {
  if (gid >= 0) {
    if (const struct group* gr = ::getgrgid(static_cast<gid_t>(gid)); gr != nullptr && gr->gr_name != nullptr)
      return gr->gr_name;
  }
  return std::to_string(gid);
}

const std::string& cached_uid(IdNames* names, int uid) {
  auto it = names->users.find(uid);
  // An id without a name is kept as its number, so it is not looked up again either. The reference
  // returned stays valid as the map grows.
  if (it == names->users.end()) it = names->users.emplace(uid, fmtuid(uid)).first;
  return it->second;
}

const std::string& cached_gid(IdNames* names, int gid) {
  auto it = names->groups.find(gid);
  if (it == names->groups.end()) it = names->groups.emplace(gid, fmtgid(gid)).first;
  return it->second;
}

std::string fmtmode(uint32_t mode, int /*flags*/) {
  std::string text(10, '-');
  switch (mode & 0170000) {
    case 0140000: text[0] = 's'; break;
    case 0120000: text[0] = 'l'; break;
    case 0100000: text[0] = '-'; break;
    case 060000: text[0] = 'b'; break;
    case 040000: text[0] = 'd'; break;
    case 020000: text[0] = 'c'; break;
    case 010000: text[0] = 'p'; break;
    case 0: text[0] = '-'; break;  // a bare permission word
    default: text[0] = '?'; break;
  }
  static const char kRwx[] = "rwx";
  // i = 0 tests 0400, the owner's read bit, and i = 8 tests 0001; 0100755 gives "-rwxr-xr-x".
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) text[1 + i] = kRwx[i % 3];
  // Set-id and sticky bits take the place of the execute letter.
  if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
  // A capital says the execute bit under it is off: 0102644 gives "-rw-r-Sr--".
  if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
  return text;
}

std::string fmtdev(uint32_t rdev) {
  // The Linux split of a device number.
  uint32_t major = (rdev >> 8) & 0xfff;
  // The minor number lies in two pieces, bits 0 to 7 and bits 20 to 31, around the major: 0x100803
  // gives "8,259".
  uint32_t minor = (rdev & 0xff) | ((rdev >> 12) & 0xfff00);
  return std::to_string(major) + "," + std::to_string(minor);
}

long _iblocks(int64_t blocks512, int64_t size) {
  // Both ways round up: 5 blocks of 512 give 3, and without a count a size of 1025 gives 2.
  if (blocks512 > 0) return static_cast<long>((blocks512 + 1) / 2);
  if (size <= 0) return 0;
  return static_cast<long>((size + 1023) / 1024);
}

}  // namespace plat
