// Command-line option parser driven by an option string.
//
// Grammar: one letter per option; ':' after it takes a text argument, '#' a
// numeric argument; a bracketed word after that names the argument (for the
// usage text).  Text after the first blank describes the operands.
// Example: "bD:[VORN_DIR]d#[debug_level]n v:[version] [file ...]".
#pragma once

#include <string>

namespace plat {

struct OptInfo {
  int index = 1;             // index of the first argument not yet parsed
  const char* arg = nullptr; // text argument of the last option
  long num = 0;              // numeric argument of the last option
  int option = 0;            // letter of the last option seen
  const char* word = nullptr;  // the argument word that letter came from
  std::string message;       // what was wrong, for ':' and '?'
};

extern OptInfo _opt_info_;

// Returns the next option letter; ':' when its argument is missing, '?' when
// the letter is unknown (or a numeric argument is not a number), 0 at the
// end ("--", the first operand, or no arguments left).  Options may follow
// operands: the first call moves every option word of argv (up to "--") in
// front of the operands, keeping the order of both.  _opt_info_.index is
// then the index of the first operand.  Reports nothing and does not raise
// the error count.  Call optreset() before parsing another vector.
int optget(char** argv, const char* options);
void optreset();

// The usage text built from the option string, e.g.
// "[-b] [-D VORN_DIR] [-d debug_level] [file ...]".
std::string optusage(const char* options);

}  // namespace plat
