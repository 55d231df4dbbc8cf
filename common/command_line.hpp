#pragma once
// A Windows command line from separate arguments. CreateProcessW takes one string that the
// child's C runtime splits again; the quoting here is the inverse of that split, so every
// argument arrives exactly as given (spaces, quotes, trailing backslashes). Plain text work:
// it is built and tested on every system.
#include <string>
#include <string_view>
#include <vector>

namespace tavolin {

// One argument in the form the C runtime reads back as that argument.
std::string quote_windows_argument(std::string_view arg);
// The arguments quoted and joined by single spaces (argv[0] included).
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace tavolin
