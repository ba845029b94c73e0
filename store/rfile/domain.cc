// The domain table: the names of the sites that share rfiles, built on
// first use from the built-in list, and this host's place in it.
#include "store/rfile/domain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/diag.h"

#ifndef VORN_DOMAIN_LIST
#define VORN_DOMAIN_LIST "local remote"
#endif
#ifndef VORN_HOST_DOMAIN
#define VORN_HOST_DOMAIN "local"
#endif

namespace vorn {

namespace {

constexpr int kDomainSlots = 12;
constexpr int kDomainNamesMax = 10;
constexpr size_t kHostDomainSize = 20;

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

}  // namespace vorn
