// The shared benchmark corpus beside the repository: successive versions of
// real files, each with its commit time.  Tests that read it skip when it is
// absent (a clone elsewhere has none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::testing {

// One version of a corpus history: its file name (v0001, ...), commit time
// (seconds since 1970, UTC) and text.
struct CorpusVersion {
  std::string name;
  int32_t time = 0;
  std::string text;
};

// The versions listed in dir/times, oldest first, with their texts; empty
// when dir has no readable times file.
std::vector<CorpusVersion> read_corpus(const std::string& dir);

// VORN_SOURCE_DIR "/../shared/corpus/" history.  Callers are compiled with
// VORN_SOURCE_DIR; the lookup lives in this header so the support library
// needs no setting.
#ifdef VORN_SOURCE_DIR
inline std::string corpus_dir(const char* history) {
  return std::string(VORN_SOURCE_DIR) + "/../shared/corpus/" + history;
}
#endif

}  // namespace vorn::testing
