// Option parser driven by an option string (see option.h for the grammar).
#include "platform/option.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plat {

OptInfo _opt_info_;

namespace {

enum class ArgKind { None, Text, Number };

struct OptionEntry {
  char letter = 0;
  ArgKind kind = ArgKind::None;
  std::string name;  // bracketed argument name, may be empty
};

struct Grammar {
  std::vector<OptionEntry> options;
  std::string operands;  // text after the first blank, trimmed
};

// Characters of the grammar itself are never option letters.
bool is_letter(char c) { return c != ':' && c != '#' && c != '[' && c != ']' && c != ' ' && c != '\0'; }

Grammar parse_grammar(const char* text) {
  Grammar g;
  if (text == nullptr) return g;
  const char* p = text;
  while (*p != '\0' && *p != ' ') {
    if (!is_letter(*p)) {  // stray grammar character: skip it
      ++p;
      continue;
    }
    OptionEntry entry;
    entry.letter = *p++;
    if (*p == ':') {
      entry.kind = ArgKind::Text;
      ++p;
    } else if (*p == '#') {
      entry.kind = ArgKind::Number;
      ++p;
    }
    if (*p == '[') {
      const char* close = std::strchr(p, ']');
      if (close == nullptr) close = p + std::strlen(p);
      entry.name.assign(p + 1, close);
      p = *close == ']' ? close + 1 : close;
    }
    g.options.push_back(entry);
  }
  while (*p == ' ') ++p;
  g.operands = p;
  while (!g.operands.empty() && g.operands.back() == ' ') g.operands.pop_back();
  return g;
}

// The argument's name for messages and the usage text.
std::string argument_name(const OptionEntry& o) {
  if (!o.name.empty()) return o.name;
  return o.kind == ArgKind::Number ? "#" : "arg";
}

// "-c: " followed by what, built by appending (one piece at a time).
std::string option_message(char c, const std::string& what) {
  std::string m = "-";
  m += c;
  m += ": ";
  m += what;
  return m;
}

const OptionEntry* find_option(const Grammar& g, char c) {
  if (!is_letter(c)) return nullptr;
  for (const OptionEntry& o : g.options)
    if (o.letter == c) return &o;
  return nullptr;
}

// Decimal with an optional sign, the whole text, within the range of long.
bool parse_number(const char* text, long* out) {
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  // strtol accepts leading blanks; an argument that starts with one is not
  // a number.
  if (*text == ' ' || *text == '\t' || *text == '\n') return false;
  *out = v;
  return true;
}

// "--name": a word of its own, never a cluster of letters.
bool is_long_word(const char* a) { return a[0] == '-' && a[1] == '-' && a[2] != '\0'; }

// Position inside a cluster of letters such as "-nb"; 0 between arguments.
int cluster = 0;

// The vector whose options were already moved in front of its operands.
char** permuted = nullptr;
// The option word at the very end of that vector, when its option lacks the
// argument: once moved, the next word would be an operand, not its argument.
const char* unfinished = nullptr;

// Moves every option word (with the separate argument it takes) in front of
// the operands, keeping both in their order, so that options may follow
// operands on the command line: "revget file -v 1.2" reads like
// "revget -v 1.2 file".  Everything after "--" stays an operand.
void permute(char** argv, const Grammar& g) {
  std::vector<char*> options, operands;
  int i = 1;
  for (; argv[i] != nullptr; ++i) {
    char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      options.push_back(a);
      for (++i; argv[i] != nullptr; ++i) operands.push_back(argv[i]);
      break;
    }
    if (a[0] != '-' || a[1] == '\0') {
      operands.push_back(a);
      continue;
    }
    options.push_back(a);
    if (is_long_word(a)) continue;  // takes no argument word
    for (int k = 1; a[k] != '\0'; ++k) {
      const OptionEntry* entry = find_option(g, a[k]);
      if (entry == nullptr || entry->kind == ArgKind::None) continue;
      // The rest of the word is the argument, or else the next word is.
      if (a[k + 1] == '\0') {
        if (argv[i + 1] != nullptr)
          options.push_back(argv[++i]);
        else
          unfinished = a;
      }
      break;
    }
  }
  int n = 1;
  for (char* a : options) argv[n++] = a;
  for (char* a : operands) argv[n++] = a;
}

}  // namespace

void optreset() {
  _opt_info_ = OptInfo();
  cluster = 0;
  permuted = nullptr;
  unfinished = nullptr;
}

int optget(char** argv, const char* options) {
  OptInfo& info = _opt_info_;
  if (argv == nullptr) return 0;
  if (info.index < 1) info.index = 1;
  // The vector may hold fewer entries than a previous call's index.
  for (int i = 0; i < info.index; ++i) {
    if (argv[i] == nullptr) {
      info.index = i;
      cluster = 0;
      return 0;
    }
  }
  Grammar g = parse_grammar(options);
  if (permuted != argv && info.index == 1 && cluster == 0) {
    unfinished = nullptr;
    permute(argv, g);
    permuted = argv;
  }
  const char* a = argv[info.index];
  if (cluster == 0) {
    if (a == nullptr || a[0] != '-' || a[1] == '\0') return 0;  // operand or lone "-"
    if (std::strcmp(a, "--") == 0) {
      ++info.index;
      return 0;
    }
    cluster = 1;
  }
  info.word = a;
  if (cluster == 1 && is_long_word(a)) {
    info.option = '-';
    info.arg = nullptr;
    info.num = 0;
    info.message = std::string(a) + ": unknown option";
    ++info.index;
    cluster = 0;
    return '?';
  }
  char c = a[cluster++];
  bool last = a[cluster] == '\0';
  info.option = static_cast<unsigned char>(c);
  info.arg = nullptr;
  info.num = 0;
  info.message.clear();

  auto next_argument = [&]() {
    ++info.index;
    cluster = 0;
  };

  const OptionEntry* entry = find_option(g, c);
  if (entry == nullptr) {
    info.message = option_message(c, "unknown option");
    if (last) next_argument();
    return '?';
  }
  if (entry->kind == ArgKind::None) {
    if (last) next_argument();
    return entry->letter;
  }
  // The argument is the rest of this word, or the next word.
  const char* value;
  if (!last) {
    value = a + cluster;
    next_argument();
  } else if (argv[info.index + 1] != nullptr && a != unfinished) {
    value = argv[info.index + 1];
    next_argument();
    ++info.index;
  } else {
    next_argument();
    info.message = option_message(c, argument_name(*entry) + " argument expected");
    return ':';
  }
  info.arg = value;
  if (entry->kind == ArgKind::Number) {
    long v;
    if (!parse_number(value, &v)) {
      info.message = option_message(c, std::string(value) + ": numeric argument expected");
      return '?';
    }
    info.num = v;
  }
  return entry->letter;
}

std::string optusage(const char* options) {
  Grammar g = parse_grammar(options);
  std::string flags;
  std::string out;
  for (const OptionEntry& o : g.options)
    if (o.kind == ArgKind::None) flags += o.letter;
  if (!flags.empty()) out = "[-" + flags + "]";
  for (const OptionEntry& o : g.options) {
    if (o.kind == ArgKind::None) continue;
    if (!out.empty()) out += ' ';
    out += "[-";
    out += o.letter;
    out += ' ';
    out += argument_name(o);
    out += ']';
  }
  if (!g.operands.empty()) {
    if (!out.empty()) out += ' ';
    out += g.operands;
  }
  return out;
}

}  // namespace plat
