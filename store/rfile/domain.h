// The domain table: the sites that share rfiles, named by a built-in list
// (a build-time setting) and numbered from 1 in its order; index 0 stands
// for no known domain.  Records carry the index of the site that wrote them.
#pragma once

#include <cstddef>

namespace vorn {

// The index of this host's domain (0 when the list does not name it).
int current_domain_index();
int domain_index(const char* name);  // 1.., or -1
const char* domain_name(int index);  // null for 0 and out of range
// This host's domain name, cut to fit buffer.
void host_domain(char* buffer, size_t size);
// Tests only: rebuild the table from another list and host name.
void reset_domain_table(const char* list, const char* host);

}  // namespace vorn
