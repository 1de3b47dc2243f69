#pragma once
// --help and --version, answered the same way by every installed program before it does
// anything else: a program asked either starts nothing, reads no configuration and ends with 0.

#include <optional>
#include <string>
#include <string_view>

namespace kord {

// The first line of the installation's BIN/version, found beside the running program (in BIN/
// or one level above it), or the version this build was made with when there is none (a
// program run from the build tree).
std::string installed_version();

// When the first argument is "--help" or "--version": prints help (which ends with a line
// feed) or "NAME VERSION" on standard output and answers the exit status, 0. nullopt for any
// other arguments, none included: the program goes on as it always has.
[[nodiscard]] std::optional<int> answer_help_or_version(int argc, char** argv,
                                                        std::string_view name,
                                                        std::string_view help);

}  // namespace kord
