// Writing check-ins into rfiles.
#include "cmd/revput/checkin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/record_write.h"
#include "store/version_list.h"

namespace vorn {

namespace {

// Characters a version name must not hold (see valid_version_name).
constexpr char kNameSpecials[] = "/-+<[>";

void append_record(std::string* out, const VersionRecord& record) {
  out->append(reinterpret_cast<const char*>(record.raw), static_cast<size_t>(record.length()));
}

// Writes all of bytes to fd, going on after short writes.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The permission bits a new file gets from this process's umask.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Creates the directory that holds the rfile when it does not exist.
bool ensure_dir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace

bool valid_version_name(const std::string& name) {
  if (name.empty() || name.size() > kVersionNameMax) return false;
  if (name == kLatestName) return false;
  if (name.find('\0') != std::string::npos) return false;
  return name.find_first_of(kNameSpecials) == std::string::npos;
}

std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string new_rfile_bytes(const std::string& text, const VersionRecord& base,
                            const VersionRecord& latest) {
  const int32_t base_size = static_cast<int32_t>(text.size());
  const int32_t table_offset = kHeaderSize + base_size;
  const int32_t table_end = table_offset + base.length();

  RfileHeader header;
  header.set_magic();
  header.set_table_offset(table_offset);
  header.set_table_end(table_end);
  header.set_append_offset(table_end);
  header.set_base_offset(kHeaderSize);
  header.set_base_size(base_size);

  std::string out(reinterpret_cast<const char*>(header.raw), kHeaderSize);
  out += text;
  append_record(&out, base);
  append_record(&out, latest);
  return out;
}

std::string appended_bytes(const AppendedCheckin& checkin) {
  std::string out;
  append_record(&out, checkin.version);
  out += checkin.delta;
  append_record(&out, checkin.latest);
  for (const VersionRecord& r : checkin.other_latest) append_record(&out, r);
  for (const VersionRecord& r : checkin.releases) append_record(&out, r);
  return out;
}

std::vector<VersionRecord> marker_releases(const VersionNode* list, const char* text,
                                           int32_t now) {
  std::vector<VersionRecord> out;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const VersionRecord& marker = node->record;
    if (!marker.is(VR_MARKER) || !marker_cleared_by(marker.name(), text)) continue;
    VersionRecord release;
    if (build_release(&release, marker, now) >= 0) out.push_back(release);
  }
  return out;
}

std::vector<VersionRecord> other_domain_latest(const VersionNode* list, const VersionRecord& version,
                                               const std::string& name, int32_t domain) {
  const std::string alias = std::string(kLatestName) + ">" + name;
  std::vector<VersionRecord> out;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    // The list holds one record per name and domain, so each domain comes
    // up once.
    if (!r.is(VR_ALIAS) || std::strcmp(r.name(), kLatestName) != 0 || r.domain() == domain)
      continue;
    VersionRecord latest;
    if (build_record(&latest, version.stat(), alias.c_str(), 0, r.domain(), VR_ALIAS) < 0) continue;
    // build_record stands in the current domain for 0.
    latest.set_domain(r.domain());
    out.push_back(latest);
  }
  return out;
}

int place_new_rfile(const std::string& rfile_path, const std::string& bytes) {
  const std::string dir = parent_dir(rfile_path);
  if (!ensure_dir(dir)) return -1;

  std::string temp = dir + "/.revput.XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return -1;
  bool ok = fchmod(fd, new_file_mode()) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return -1;
  }

  // link() refuses to replace a file that another writer put there in the
  // meantime, which rename() would silently throw away.
  int result = 0;
  if (link(temp.c_str(), rfile_path.c_str()) != 0) {
    if (errno == EEXIST) {
      result = 1;
    } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
      // A file system without hard links: fall back to renaming, after a
      // last look for a file of that name.
      struct stat st;
      if (lstat(rfile_path.c_str(), &st) == 0) {
        result = 1;
      } else if (rename(temp.c_str(), rfile_path.c_str()) != 0) {
        result = -1;
      }
    } else {
      result = -1;
    }
  }
  unlink(temp.c_str());
  return result;
}

}  // namespace vorn
