// The store's file-system calls with syncs that do nothing, for the fuzz
// targets that run the writers: a target checks what the files hold, not
// that they reach the disk, and an fsync (or directory sync) per write was
// most of a history input's time on a disk-backed scratch directory.
#pragma once

#include "platform/fs.h"

namespace vorn::fuzzing {

inline void skip_syncs() {
  static plat::FsTable table = [] {
    plat::FsTable t = plat::posix_fs();
    t.fsync = [](int) { return 0; };
    t.start_writeback = [](int) { return 0; };
    return t;
  }();
  plat::set_fs_table(&table);
}

}  // namespace vorn::fuzzing
