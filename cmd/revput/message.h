// The check-in message of a revput run: the text of -m, or the contents of
// the file that -F names ("-" for standard input).
#pragma once

#include <string>

namespace vorn {

// Where the message comes from, as the options gave it.
struct MessageSource {
  const char* text = nullptr;  // -m
  const char* file = nullptr;  // -F
};

// Reads the message into *out: the -m text as it stands, or the -F file's
// contents with the newlines that end it taken off (an editor's last
// newline is no part of the message).  An empty result is no message.
// Answers "" on success, else the line that says what is wrong (the caller
// prints it as a bad option), with *error set to the system's error number
// of a failed read (else 0).
std::string read_message(const MessageSource& source, std::string* out, int* error);

}  // namespace vorn
