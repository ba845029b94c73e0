/*
 * Walks a times index line by line and pairs each usable entry with the whole contents of the file
 * it names, keeping the index order.
 */
#include "tests/support/corpus.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace vorn::testing {

std::vector<CorpusVersion> read_corpus(const std::string& dir) {
  std::vector<CorpusVersion> versions;
  std::ifstream times(dir + "/times");
  std::string line;
  while (std::getline(times, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    CorpusVersion v;
    long long t = 0;
    if (!(fields >> v.name >> t)) continue;
    v.time = static_cast<int32_t>(t);
    std::ifstream in(dir + "/" + v.name, std::ios::binary);
    std::ostringstream text;
    // When the file cannot be opened nothing is inserted, so the version stays with empty text.
    text << in.rdbuf();
    v.text = text.str();
    versions.push_back(std::move(v));
  }
  return versions;
}

}  // namespace vorn::testing
