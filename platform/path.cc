// Path canonicalisation in place, and the parts of a path.
#include "platform/path.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

const char* path_base(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string path_dir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

char* pathcanon(char* path, int flags) {
  if (path == nullptr || *path == '\0') return nullptr;
  if ((flags & 3) == 0) return path;
  const bool fold = (flags & 2) != 0;
  const bool absolute = path[0] == '/';

  // Components are views into the original text; the result is never longer
  // than it, so it can be written back over it afterwards.
  std::vector<std::string_view> parts;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    std::string_view part(start, static_cast<size_t>(p - start));
    if (part.empty() || part == ".") continue;
    if (fold && part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }

  std::string out;
  if (absolute) out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  std::memcpy(path, out.c_str(), out.size() + 1);
  return path;
}

}  // namespace plat
