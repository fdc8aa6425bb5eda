#include "core/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "core/version.h"

namespace trv {

void add_version_flag(CLI::App& cli) {
  cli.set_version_flag("--version", cli.get_name() + " " + PROGRAM_VERSION, "Print the program version and exit");
}

std::optional<int> parse_or_exit(CLI::App& cli, int argc, const char* const* argv) {
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << cli.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // An unknown option is the likelier mistake than the missing argument it displaced
    // ("tool --typo" reports the typo, not the file that was never given).
    std::string why = e.what();
    if (const auto extra = cli.remaining(); !extra.empty() && dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) {
      why = CLI::ExtrasError(extra).what();
    }
    std::cerr << cli.help() << cli.get_name() << ": error: " << why << "\n";
    return EXIT_USAGE;
  }
  return std::nullopt;
}

}  // namespace trv
