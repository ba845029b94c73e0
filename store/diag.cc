#include "store/diag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/format.h"
#include "platform/path.h"
#include "store/rfile.h"

#ifndef VORN_DOMAIN_LIST
#define VORN_DOMAIN_LIST "local remote"
#endif
#ifndef VORN_HOST_DOMAIN
#define VORN_HOST_DOMAIN "local"
#endif

namespace vorn {

int debug_level = 0;
bool diag_to_stderr = false;

namespace {

constexpr int kDomainSlots = 12;
constexpr int kDomainNamesMax = 10;
constexpr size_t kHostDomainSize = 20;
constexpr size_t kMessageSize = 1024;

// The domain table: slot 0 stands for no known domain, slots 1 to
// domain_count - 1 hold the names, the slot after the last name is null.
const char* domain_table[kDomainSlots] = {};
int domain_count = 0;  // 0: not built yet
int current_domain = 0;
char host_buffer[kHostDomainSize] = {};
char* domain_names = nullptr;  // heap copy of the list the slots point into

// Sources of the table; tests may replace them.
std::string list_source = VORN_DOMAIN_LIST;
std::string host_source = VORN_HOST_DOMAIN;

void build_domain_table() {
  const size_t len = list_source.size();
  domain_names = static_cast<char*>(std::malloc(len + 1));
  if (domain_names == nullptr) {
    // No memory for the names: a table without domains.
    domain_count = 1;
    current_domain = 0;
    return;
  }
  std::memcpy(domain_names, list_source.c_str(), len + 1);

  char* fields[kDomainNamesMax];
  const int n = split_fields(domain_names, fields, kDomainNamesMax, ' ');
  for (int i = 0; i < kDomainSlots; ++i) domain_table[i] = nullptr;
  for (int i = n - 1; i >= 0; --i) domain_table[i + 1] = fields[i];
  domain_count = n + 1;

  host_domain(host_buffer, sizeof host_buffer);
  current_domain = 0;
  for (int i = 1; i < domain_count; ++i) {
    if (std::strcmp(domain_table[i], host_buffer) == 0) {
      current_domain = i;
      return;
    }
  }
  diag_log(3, "current doamin %s is not ed", host_buffer);
}

void ensure_domain_table() {
  if (domain_count == 0) build_domain_table();
}

}  // namespace

void diag_vlog(int level, const char* format, va_list args) {
  if (level != 0 && (debug_level == 0 || level > debug_level)) return;
  char message[kMessageSize];
  message[0] = '\0';
  plat::kqvsprintf(message, sizeof message, format, args);
  if (diag_to_stderr) {
    if (level == 0)
      std::fprintf(stderr, "%s\n", message);
    else
      std::fprintf(stderr, "[%d] %s\n", level, message);
    return;
  }
  if (level == 0)
    plat::_stdprintf("%s\n", message);
  else
    plat::_stdprintf("[%d] %s\n", level, message);
}

void diag_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  diag_vlog(level, format, args);
  va_end(args);
}

void print_usage(const char* text) {
  if (diag_to_stderr)
    std::fprintf(stderr, "Usage: %s\n", text);
  else
    plat::_stdprintf("Usage: %s\n", text);
}

int current_domain_index() {
  ensure_domain_table();
  return current_domain;
}

int domain_index(const char* name) {
  ensure_domain_table();
  for (int i = 1; i < domain_count; ++i)
    if (std::strcmp(domain_table[i], name) == 0) return i;
  return -1;
}

const char* domain_name(int index) {
  ensure_domain_table();
  if (index < 0 || index >= domain_count) return nullptr;
  return domain_table[index];
}

void host_domain(char* buffer, size_t size) {
  if (size == 0) return;
  const size_t n = std::min(host_source.size(), size - 1);
  std::memcpy(buffer, host_source.data(), n);
  buffer[n] = '\0';
}

void reset_domain_table(const char* list, const char* host) {
  std::free(domain_names);
  domain_names = nullptr;
  for (const char*& slot : domain_table) slot = nullptr;
  domain_count = 0;
  current_domain = 0;
  list_source = list != nullptr ? list : VORN_DOMAIN_LIST;
  host_source = host != nullptr ? host : VORN_HOST_DOMAIN;
}

// Fields are stored in fields[0..]: an empty field between two separators,
// or before a leading one, counts; a separator at the very end adds none;
// text after the max-th field's separator is ignored.  The slots from the
// count up to max - 1 point where scanning stopped.  Answers the count.
int split_fields(char* text, char** fields, int max, char separator) {
  char* p = text;
  int i = 0;
  while (i < max && *p != '\0') {
    fields[i++] = p;
    while (*p != '\0' && *p != separator) ++p;
    if (*p == '\0') break;
    *p++ = '\0';
  }
  for (int j = i; j < max; ++j) fields[j] = p;
  return i;
}

// Moves the non-empty fields among the first count to the front, in order;
// answers their number.  The slots behind them keep what they held.
int compact_fields(char** fields, int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (fields[i] != nullptr && fields[i][0] != '\0') fields[kept++] = fields[i];
  }
  return kept;
}

void* memdup(const void* data, size_t size) {
  // A zero-size copy still gets a block of its own, so that null always
  // means the heap is exhausted.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr && size != 0) std::memcpy(block, data, size);
  return block;
}

char* canonical_copy(const char* path, char* buffer) {
  const size_t len = std::strlen(path);
  if (len >= static_cast<size_t>(kPathMax)) return nullptr;  // would not fit whole
  std::memcpy(buffer, path, len + 1);
  return plat::pathcanon(buffer, 3) != nullptr ? buffer : nullptr;
}

}  // namespace vorn
