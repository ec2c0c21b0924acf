// How each named compile phase grows with the tile count: the MLP workload at
// a reduced shape compiled for 320, 640 and 1,280 tiles, one compile each,
// printing every phase's time, the whole compile's wall and CPU time, and the
// ratio of each phase's time to its time at the previous tile count. A phase
// whose work grows with the tiles should at most a little over double when
// they double. Each tile count is compiled --repeat times (3 by default) and
// every figure is the least of its repeats: a phase of a few tenths of a
// second otherwise doubles or halves with whatever else the machine runs.
//
// Usage: bench_compile_phase_scaling [--repeat N] [TILES...] [-- KORVEL_OPTION...]
// The options after "--" replace the default reduced shape.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "korvel/options/command_line.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/startup.h"
#include "support/cpu_time.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/build_package.h"

namespace {

struct Timed {
  std::map<std::string, double> phases;  // seconds, summed over the times a phase runs in one compile
  std::vector<std::string> order;        // first-seen order
  double wall = 0;
  double cpu = 0;
  std::string error;
};

// The "package build phase finished" lines of a text log.
void read_phases(const std::filesystem::path& log, Timed& out) {
  static const std::regex line(R"(package build phase finished phase=(\S+) elapsed_ms=(\d+))");
  std::ifstream in(log);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    const std::string phase = m[1];
    if (!out.phases.contains(phase)) out.order.push_back(phase);
    out.phases[phase] += std::stod(m[2]) / 1000.0;
  }
}

Timed compile_for(unsigned tiles, const std::vector<std::string>& shape, const std::filesystem::path& work) {
  Timed out;
  std::vector<std::string> args{"korvel",
                                "--sdk",
                                KORVEL_STAND_IN_SDK_DIR,
                                "--workload",
                                "siglip-mlp-benchmark",
                                "--tiles",
                                std::to_string(tiles),
                                "--optimization-steps",
                                "0",
                                "--package",
                                (work / "bench.ipuexe").string()};
  args.insert(args.end(), shape.begin(), shape.end());
  args.push_back((work / "configuration.bin").string());
  auto parsed = korvel::options::parse_command_line(args);
  if (auto* exit = std::get_if<korvel::options::ParseExit>(&parsed)) {
    out.error = exit->err + exit->out;
    return out;
  }
  const auto& a = std::get<korvel::options::Arguments>(parsed);
  if (auto checked = korvel::run::check_options(a); !checked) {
    out.error = checked.error().message();
    return out;
  }
  const korvel::run::Derived d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  auto setup = korvel::run::configure_pipeline(a, d);
  if (!setup) {
    out.error = setup.error().message();
    return out;
  }
  auto config = korvel::run::configure_package(a, d, setup->pipeline);
  if (!config) {
    out.error = config.error().message();
    return out;
  }

  // The phase times come from the compiler's own log, kept in a file.
  const std::filesystem::path log = work / fmt::format("compile-{}.log", tiles);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  std::FILE* file = std::fopen(log.c_str(), "w");
  if (saved < 0 || file == nullptr) {
    out.error = "cannot redirect the log";
    return out;
  }
  dup2(fileno(file), STDERR_FILENO);
  const auto began = std::chrono::steady_clock::now();
  const double cpu_began = support::cpu_time::process_seconds();
  auto compiled = zaz_ozazoda::compile::build_package(setup->graph, *config);
  out.cpu = support::cpu_time::process_seconds() - cpu_began;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(file);
  if (!compiled) out.error = compiled.error().message();
  read_phases(log, out);
  return out;
}

// The least of each figure over the repeats of one tile count; a phase some
// repeat did not run keeps the least of those that did.
Timed least(const std::vector<Timed>& repeats) {
  Timed out = repeats.front();
  for (const Timed& t : repeats) {
    for (const std::string& p : t.order) {
      if (!out.phases.contains(p)) {
        out.order.push_back(p);
        out.phases[p] = t.phases.at(p);
      }
      out.phases[p] = std::min(out.phases[p], t.phases.at(p));
    }
    out.wall = std::min(out.wall, t.wall);
    out.cpu = std::min(out.cpu, t.cpu);
    if (out.error.empty()) out.error = t.error;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> tile_counts;
  std::vector<std::string> shape{"--mlp-batch", "1", "--mlp-tokens", "256", "--mlp-dim", "576"};
  bool custom_shape = false;
  unsigned repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1u, static_cast<unsigned>(std::stoul(argv[++i])));
      continue;
    }
    if (arg == "--") {
      if (!custom_shape) shape.clear();
      custom_shape = true;
      shape.insert(shape.end(), argv + i + 1, argv + argc);
      break;
    }
    tile_counts.push_back(static_cast<unsigned>(std::stoul(arg)));
  }
  if (tile_counts.empty()) tile_counts = {320, 640, 1280};

  const std::filesystem::path work = std::filesystem::temp_directory_path() / fmt::format("korvel-bench-{}", getpid());
  std::filesystem::create_directories(work);
  {
    // An empty captured device configuration: the magic and no register writes.
    std::ofstream config(work / "configuration.bin", std::ios::binary);
    config.write("DUDIZU1\0\0\0\0\0", 12);
  }
  support::log::install(*support::log::Filter::parse("warn,zaz_ozazoda::package=info"), support::log::Format::Text);

  std::vector<Timed> runs;
  for (const unsigned tiles : tile_counts) {
    fmt::print("compiling siglip-mlp-benchmark ({}) for {} tiles\n", fmt::join(shape, " "), tiles);
    std::fflush(stdout);
    std::vector<Timed> repeats;
    for (unsigned r = 0; r < repeat; ++r) {
      repeats.push_back(compile_for(tiles, shape, work));
      const Timed& t = repeats.back();
      if (!t.error.empty()) fmt::print("  failed: {}\n", t.error);
      fmt::print("  wall {:.2f} s, cpu {:.2f} s, cpu/wall {:.2f}\n", t.wall, t.cpu, t.wall > 0 ? t.cpu / t.wall : 0.0);
      std::fflush(stdout);
    }
    runs.push_back(least(repeats));
  }

  std::vector<std::string> phases;
  for (const Timed& t : runs) {
    for (const std::string& p : t.order) {
      if (std::find(phases.begin(), phases.end(), p) == phases.end()) phases.push_back(p);
    }
  }
  fmt::print("\n{:<34}", fmt::format("phase (seconds, least of {})", repeat));
  for (const unsigned tiles : tile_counts) fmt::print("{:>10}", tiles);
  for (std::size_t i = 1; i < tile_counts.size(); ++i) fmt::print("{:>12}", fmt::format("x{}/{}", tile_counts[i], tile_counts[i - 1]));
  fmt::print("\n");
  const auto row = [&](const std::string& name, auto value) {
    fmt::print("{:<34}", name);
    for (const Timed& t : runs) fmt::print("{:>10.3f}", value(t));
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const double before = value(runs[i - 1]);
      const double after = value(runs[i]);
      if (before >= 0.05) fmt::print("{:>12.2f}", after / before);
      else fmt::print("{:>12}", "-");
    }
    fmt::print("\n");
  };
  for (const std::string& p : phases) {
    row(p, [&](const Timed& t) { return t.phases.contains(p) ? t.phases.at(p) : 0.0; });
  }
  row("whole compile (wall)", [](const Timed& t) { return t.wall; });
  row("whole compile (cpu)", [](const Timed& t) { return t.cpu; });
  std::filesystem::remove_all(work);
  for (const Timed& t : runs) {
    if (!t.error.empty()) return 1;
  }
  return 0;
}
