// Memory for large buffers in huge pages where the system offers them: a
// buffer of megabytes otherwise comes a 4 KiB page fault at a time (some
// 1.25 us each, where a whole 2 MiB page costs 40 to 50 us), and is read
// and written with a TLB miss on nearly every access when that is at
// random.  The one allocator of the version list's entries, the text
// blocks of a rebuild and the tables of the match index.
#pragma once

#include <cstddef>

namespace plat {

constexpr size_t kHugePage = size_t{2} << 20;

// Memory of bytes bytes, mapped afresh (zeros), or null.  Its first
// small_head bytes (below kHugePage) keep small pages and the rest starts
// on a huge-page boundary, asked for in huge pages: a buffer sized for the
// most it may need often touches only its first pages, and a huge page was
// measured to cost a process that starts after the machine has been idle
// milliseconds.  With populate, the pages are put in place at once rather
// than one fault at a time as they are first written (left to the first
// writes by a kernel that cannot).
void* huge_alloc(size_t bytes, size_t small_head = 0, bool populate = false);

// Gives back what huge_alloc answered for the same bytes and small_head.
void huge_free(void* p, size_t bytes, size_t small_head = 0);

}  // namespace plat
