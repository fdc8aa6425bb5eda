// trevana-geoid-pack: converts a plain-text geoid grid into the grid cache form (.npz) that the
// program reads from its data folder as "tg20_geoid.npz".
//
//   trevana-geoid-pack INPUT.txt OUTPUT.npz [--name TG20]
//
// INPUT holds either "lat lon N" lines or an ISG-style header with rows (see core/geoid.h).
// The output is never overwritten. After writing, the file is read back and its extent printed.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/command_line.h"
#include "core/error.h"
#include "core/geoid.h"

int main(int argc, char** argv) {
  std::string input, output, name = "TG20";
  CLI::App cli{"Convert a plain-text geoid grid into the .npz grid cache form", "trevana-geoid-pack"};
  cli.add_option("input", input, "text grid: 'lat lon N' lines or an ISG header with rows")->required();
  cli.add_option("output", output, "grid cache file to write (.npz), must not exist")->required();
  cli.add_option("--name", name, "model name stored in the file")->capture_default_str();
  trv::add_version_flag(cli);
  if (const auto status = trv::parse_or_exit(cli, argc, argv)) return *status;

  try {
    std::ifstream in(input, std::ios::binary);
    if (!in) throw trv::Error("cannot open '" + input + "'");
    std::ostringstream text;
    text << in.rdbuf();
    const trv::GeoidModel model = trv::parse_geoid_text(text.str(), name, input);
    model.save(output);
    const trv::GeoidModel back = trv::GeoidModel::load(output);
    std::cout << output << ": " << back.name() << ", " << back.lats().size() << " x " << back.lons().size()
              << " nodes, lat " << back.lats().front() << " .. " << back.lats().back() << ", lon "
              << back.lons().front() << " .. " << back.lons().back() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "trevana-geoid-pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
