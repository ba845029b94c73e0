// Texts of user and group ids, mode words, device numbers and block counts.
#include "platform/ids.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/fs.h"

extern char** environ;

namespace plat {

namespace {

// The programs are linked statically, C library included.  The C
// library's own lookups by id would then need, at run time, the shared
// name-service modules of the very release they were linked with (and the
// linker warns of it at every link).  So the names are read here from
// /etc/passwd and /etc/group, which is where nearly every id is found, and
// an id they do not hold is asked of getent, a program of the C library's
// own, which asks every configured service.

// The name of id in the colon-separated file path (name:password:id:...),
// the first entry with that id as the C library's file lookup takes it;
// "" when the file cannot be read or holds no such entry.  Comment lines
// and the "+"/"-" lines of the compat service are passed over: getent
// answers for those.
std::string name_from_file(const char* path, int id) {
  const int fd = fs::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = fs::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > (64u << 20)) break;
  }
  fs::close(fd);
  size_t line = 0;
  while (line < text.size()) {
    size_t line_end = text.find('\n', line);
    if (line_end == std::string::npos) line_end = text.size();
    const size_t name_end = text.find(':', line);
    const size_t id_begin = name_end < line_end ? text.find(':', name_end + 1) : std::string::npos;
    const char first = text[line];
    if (id_begin < line_end && name_end > line && first != '#' && first != '+' && first != '-') {
      // The id: decimal digits up to the next ':' or the line's end.
      size_t k = id_begin + 1;
      int64_t value = 0;
      while (k < line_end && text[k] >= '0' && text[k] <= '9' && value <= INT32_MAX)
        value = value * 10 + (text[k++] - '0');
      if (k > id_begin + 1 && (k == line_end || text[k] == ':') && value == id)
        return text.substr(line, name_end - line);
    }
    line = line_end + 1;
  }
  return "";
}

// The name of id in database db ("passwd" or "group") as getent prints it
// (name:password:id:...), or "" when getent cannot be run, knows no such
// id, or prints an entry for another id.
std::string name_from_getent(const char* db, int id) {
  static const char* const kGetent[] = {"/usr/bin/getent", "/bin/getent"};
  const std::string key = std::to_string(id);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "";
  }
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  for (const char* path : kGetent) {
    char* argv[] = {const_cast<char*>("getent"), const_cast<char*>(db), const_cast<char*>(key.c_str()),
                    nullptr};
    if (::access(path, X_OK) == 0 && ::posix_spawn(&pid, path, &actions, nullptr, argv, environ) == 0) break;
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (pid > 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  // name:password:id:...
  const size_t name_end = text.find(':');
  const size_t id_begin = name_end == std::string::npos ? name_end : text.find(':', name_end + 1);
  if (name_end == 0 || id_begin == std::string::npos) return "";
  const size_t id_end = text.find_first_of(":\n", id_begin + 1);
  if (text.compare(id_begin + 1, id_end == std::string::npos ? std::string::npos : id_end - id_begin - 1, key) != 0)
    return "";
  return text.substr(0, name_end);
}

}  // namespace

std::string fmtuid(int uid) {
  if (uid >= 0) {
    if (std::string name = name_from_file("/etc/passwd", uid); !name.empty()) return name;
    if (std::string name = name_from_getent("passwd", uid); !name.empty()) return name;
  }
  return std::to_string(uid);
}

std::string fmtgid(int gid) {
  if (gid >= 0) {
    if (std::string name = name_from_file("/etc/group", gid); !name.empty()) return name;
    if (std::string name = name_from_getent("group", gid); !name.empty()) return name;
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
