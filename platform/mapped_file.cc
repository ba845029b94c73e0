// Read-only file mappings and the SIGBUS handler that keeps a file cut
// shorter under one of them from killing the process.
#include <algorithm>
#include "platform/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/fs.h"

namespace plat {

namespace {

// The live mappings, as the handler sees them.  A slot is claimed by its
// owner, then filled in; the handler only reads the range and sets the
// damaged flag, with lock-free atomics, which is all a handler may do.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};  // 0 while the slot holds no range
  std::atomic<bool> damaged{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kSlots = 32;
Slot g_slots[kSlots];

uintptr_t g_page = 4096;             // the page size, looked up before the handler goes in
struct sigaction g_previous = {};    // the disposition the handler stands in front of

// Hands a SIGBUS that is not ours to the disposition from before.
void pass_on(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action.  A fault comes back as soon as the access runs
  // again; a signal that was sent would be lost by returning, so it is
  // sent again (SA_NODEFER lets it through at once).
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  // Only a fault raised by the kernel carries an address (si_code > 0);
  // a SIGBUS sent with kill or raise carries a sender in the same place.
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
      const uintptr_t end = s.end.load();
      if (end == 0 || at < s.begin.load() || at >= end) continue;
      // A private anonymous page over the lost one: the access, run again
      // on return, reads zeros.  mmap is a plain system call, safe here.
      void* page = reinterpret_cast<void*>(at & ~(g_page - 1));
      if (::mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
      s.damaged.store(true);
      return;
    }
  }
  pass_on(sig, info, context);
}

bool install_handler() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page = static_cast<uintptr_t>(page);
  struct sigaction sa = {};
  sa.sa_sigaction = on_sigbus;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: a second fault while the handler runs is not held back (a
  // held-back fault kills the process).
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  return sigaction(SIGBUS, &sa, &g_previous) == 0;
}

// Installs the handler once; whether it is in place.
bool handler_installed() {
  static const bool installed = install_handler();
  return installed;
}

int claim_slot() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_slots[i].used.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

}  // namespace

MappedFile::~MappedFile() { unmap(); }

int MappedFile::map(int fd, int64_t size) {
  unmap();
  damaged_ = false;
  if (!handler_installed()) return -1;
  if (size < 0) {
    struct stat st;
    if (fs::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = ENODEV;
      return -1;
    }
    size = st.st_size;
  }
  if (static_cast<uint64_t>(size) > SIZE_MAX - g_page) {
    errno = EFBIG;
    return -1;
  }
  if (size == 0) {
    mapped_ = true;
    return 0;
  }
  const int slot = claim_slot();
  if (slot < 0) {
    errno = EMFILE;
    return -1;
  }
  const size_t length = (static_cast<size_t>(size) + g_page - 1) & ~(g_page - 1);
  // The pages are entered as they are touched, a few at a time around
  // each fault: entering all of them at once (MAP_POPULATE) measured no
  // faster on rfiles whose every page a record walk touches, and costs more
  // where only a part of the file is read.
  void* p = fs::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    g_slots[slot].used.store(false);
    return -1;
  }
  Slot& s = g_slots[slot];
  s.damaged.store(false);
  s.begin.store(reinterpret_cast<uintptr_t>(p));
  s.end.store(reinterpret_cast<uintptr_t>(p) + length);
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  length_ = length;
  slot_ = slot;
  mapped_ = true;
  return 0;
}

void MappedFile::release(int64_t offset, int64_t n) const {
  if (!mapped_ || data_ == nullptr || offset < 0 || n <= 0 || offset >= size_) return;
  const uint64_t page = g_page;
  const uint64_t from = (static_cast<uint64_t>(offset) + page - 1) & ~(page - 1);
  const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(n), length_) & ~(page - 1);
  if (from < to) ::madvise(data_ + from, to - from, MADV_DONTNEED);
}

void MappedFile::unmap() {
  if (slot_ >= 0) {
    damaged_ = damaged();
    Slot& s = g_slots[slot_];
    // The handler stops looking at the range before it goes.
    s.end.store(0);
    s.begin.store(0);
    fs::munmap(data_, length_);
    s.used.store(false);
  }
  data_ = nullptr;
  size_ = 0;
  length_ = 0;
  slot_ = -1;
  mapped_ = false;
}

bool MappedFile::damaged() const {
  // The handler runs inside one of the reads of the mapping; none of them
  // may be moved behind the look at its flag.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (slot_ < 0) return damaged_;
  return g_slots[slot_].damaged.load();
}

}  // namespace plat
