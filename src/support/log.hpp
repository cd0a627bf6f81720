#pragma once
// Log lines: one whole line per write, under a lock, flushed. The program has
// no log file and no levels; tags are part of the text.

#include <cstdio>
#include <string_view>

namespace quorvik {

// Tag of the command layer's own lines.
inline constexpr std::string_view kCommandTag = "[Commands]";

// Where log lines go: standard output by default; the test host sends them to
// standard error so that its standard output carries only its protocol.
void set_log_stream(std::FILE* stream);

void log_line(std::string_view line);

// "[Commands] " + text
void log_command(std::string_view text);

}  // namespace quorvik
