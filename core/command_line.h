// The command-line conventions every Trevana executable shares, so that scripts and users meet
// the same behaviour whichever program they call:
//  - "--help" (or "-h") prints the usage and "--version" the program name and version, both on
//    standard output, and the process ends with status 0 before doing anything else;
//  - an unknown option, a missing option value or a missing argument prints the usage and the
//    error on standard error, and the process ends with status 2 (a usage error).
#pragma once

#include <optional>

namespace CLI {
class App;
}

namespace trv {

// Exit status of a usage error, the same for every executable.
inline constexpr int EXIT_USAGE = 2;

// Adds "--version" to `cli`; it prints "<program name> <program version>".
void add_version_flag(CLI::App& cli);

// Parses `argv` into `cli` under the rules above. Returns the exit status when the process is
// to end now (help, version, usage error; the text is already written), none when it goes on.
std::optional<int> parse_or_exit(CLI::App& cli, int argc, const char* const* argv);

}  // namespace trv
