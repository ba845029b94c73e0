/*
 * Refuses two sources at once, else copies the one given or reads it in chunks to its end, handing
 * faults back as text.
 */
#include "cmd/revput/message.h"

#include <cerrno>
#include <cstring>

#include "platform/stream.h"

namespace vorn {

std::string read_message(const MessageSource& source, std::string* out, int* error) {
  *error = 0;
  out->clear();
  // Pointers are tested, not contents, so an empty -m beside -F is refused too.
  if (source.text != nullptr && source.file != nullptr) return "-m and -F: give the message one way";
  if (source.text != nullptr) {
    *out = source.text;
    return "";
  }
  if (source.file == nullptr) return "";
  const bool from_stdin = std::strcmp(source.file, "-") == 0;
  // Cleared so that a failed open cannot report a stale number; EIO stands in if errno stays 0.
  errno = 0;
  plat::StreamPtr s(plat::kqopen(from_stdin ? "/dev/stdin" : source.file, "r"));
  if (s == nullptr) {
    *error = errno != 0 ? errno : EIO;
    return std::string("-F ") + source.file + ": the message cannot be read";
  }
  char chunk[4096];
  for (;;) {
    errno = 0;
    const ptrdiff_t n = plat::kqread(s.get(), chunk, sizeof chunk);
    if (n < 0) {
      *error = errno != 0 ? errno : EIO;
      // Chunks read before the failure remain in *out.
      return std::string("-F ") + source.file + ": the message cannot be read";
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return "";
}

}  // namespace vorn
