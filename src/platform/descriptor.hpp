#pragma once
// Closing what the program opened. Every descriptor it closes goes through
// here, so that a second close of one number cannot pass unseen: by then the
// number may name a file that another thread has just opened, and closing it
// loses that file's writes. In builds with the close guard (the test and
// sanitizer builds) a close that finds the descriptor closed already stops the
// program at once, with a line naming the place.

#include <dirent.h>

#include <cstdio>
#include <source_location>

namespace quorvik {

// Closes `fd` once. 0, or the error the close reported (EIO and the like: a
// write the file system could not finish). An interrupted close has closed
// the descriptor all the same, so EINTR counts as done; the number is never
// closed again.
int close_descriptor(int fd, std::source_location where = std::source_location::current());

// The same for a folder listing and a stdio stream, which own their descriptor.
int close_listing(DIR* listing, std::source_location where = std::source_location::current());
int close_stream(std::FILE* stream, std::source_location where = std::source_location::current());

// Whether this build stops at a close of a descriptor that is not open.
bool close_guard_enabled();

}  // namespace quorvik
