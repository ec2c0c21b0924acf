// One word of a compiled package changed at a time, run on the simulated
// D600 and checked as the workload checks itself: a changed exchange row or
// tile program must fail its check, unless the change is harmless or its
// error stays inside the check's tolerance, and the table says which.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-exchange/decoder.h"
#include "ipu-exchange/words.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/reference_run.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "zaz-ozazoda/compile/build_package.h"

namespace {

using ipu_exchange::PlanOperation;

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// mlp-smoke on 64 tiles with the baseline plan: two products and two GeLUs,
// checked within 0.02 of the device-precision reference.
struct Mlp {
  zaz_ozazoda::graph::ComputeGraph graph;
  zaz_ozazoda::package::CompiledPackage package;
  std::filesystem::path bootloader;
};

Mlp compile_mlp() {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::MlpSmoke;
  a.tiles = 64;
  a.optimization_steps = 0;
  a.no_profile = true;
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  auto setup = korvel::run::configure_pipeline(a, d);
  EXPECT_TRUE(setup) << setup.error().message();
  auto config = korvel::run::configure_package(a, d, setup->pipeline);
  EXPECT_TRUE(config) << config.error().message();
  auto built = zaz_ozazoda::compile::build_package(setup->graph, *config);
  EXPECT_TRUE(built) << built.error().message();
  return Mlp{std::move(setup->graph), std::move(*built), d.bootloader};
}

// What one run of a package came to.
struct Outcome {
  bool passed = false;
  float largest_error = 0;  // of a passed run
  std::string failure;      // the first line of a failed run's error
  std::size_t unwritten_tiles = 0;
};

Outcome run_checked(const Mlp& mlp, const ipu_package::Application& application) {
  std::shared_ptr<stand_ins::device::SimulatedD600> sim;
  const runtime::DeviceOpener opener = [&sim](std::string_view path) {
    sim = stand_ins::device::SimulatedD600::create();
    sim->set_logging(false);
    return stand_ins::device::open_simulated(path, sim);
  };
  const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  Outcome o;
  auto device = korvel::run::open_and_load_once("/dev/ipu-none", configuration, application,
                                                read_whole(mlp.bootloader), application.host_exchange.startup_mark,
                                                opener);
  if (!device) {
    o.failure = device.error().message();
    return o;
  }
  ::testing::internal::CaptureStdout();
  auto r = korvel::run::run_reference(*device, application, mlp.graph, mlp.package, 60,
                                      korvel::diagnostic::Elementwise{0.02f, 0.0f}, false, 1, std::nullopt,
                                      std::nullopt);
  ::testing::internal::GetCapturedStdout();
  o.unwritten_tiles = sim->unwritten_reads().size();
  if (r) {
    o.passed = true;
    o.largest_error = r->largest_error;
  } else {
    o.failure = r.error().message();
    if (const auto eol = o.failure.find('\n'); eol != std::string::npos) o.failure.resize(eol);
  }
  return o;
}

// A word of a tile image, by tile address.
struct WordAt {
  std::size_t image = 0;
  std::uint32_t address = 0;
};

std::uint8_t* word_bytes(ipu_package::Application& app, WordAt at) {
  for (auto& segment : app.tiles[at.image].segments) {
    if (at.address >= segment.address && std::uint64_t{at.address} + 4 <= segment.address + segment.data.size())
      return segment.data.data() + (at.address - segment.address);
  }
  return nullptr;
}

std::uint32_t read_word(const ipu_package::Application& app, WordAt at) {
  std::uint32_t w = 0;
  std::memcpy(&w, word_bytes(const_cast<ipu_package::Application&>(app), at), 4);
  return w;
}

void write_word(ipu_package::Application& app, WordAt at, std::uint32_t w) { std::memcpy(word_bytes(app, at), &w, 4); }

// Every exchange row of the package, decoded.
struct Row {
  std::size_t image = 0;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  ipu_exchange::PlanProgramDiagnostic decoded;
};

std::vector<Row> exchange_rows(const ipu_package::Application& app) {
  std::vector<Row> rows;
  for (const auto& region : app.debug_regions) {
    if (region.name != "exchange row") continue;
    for (std::size_t i = 0; i < app.tiles.size(); ++i) {
      if (app.tiles[i].physical_tile != region.physical_tile) continue;
      Row row{i, region.start, {}, {}};
      for (std::uint32_t a = region.start; a < region.start + region.size; a += 4) row.words.push_back(read_word(app, {i, a}));
      auto decoded = ipu_exchange::diagnose_plan_program(row.words, region.start);
      EXPECT_TRUE(decoded) << decoded.error().message();
      if (decoded) row.decoded = std::move(*decoded);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The expected outcome of a changed package's checked run.
struct Expected {
  enum class Kind : std::uint8_t { Fails, Harmless, HiddenByTolerance };
  Kind kind = Kind::Fails;
  std::string why;           // what makes a passing run pass
  float largest_error = 0;   // of a run hidden by the tolerance: the largest error it reached
};
Expected fails() { return {}; }
Expected harmless(std::string why) { return {Expected::Kind::Harmless, std::move(why), 0}; }

// One changed word: where, and what it becomes.
struct Change {
  WordAt at;
  std::uint32_t word = 0;
};

// Finds the word a fault changes in the pristine package.
using Selector = std::function<std::optional<Change>(const ipu_package::Application&, const std::vector<Row>&)>;

struct Fault {
  std::string name;
  Selector select;
  Expected expected;
};

std::size_t image_of(const ipu_package::Application& app, std::uint32_t tile) {
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    if (app.tiles[i].physical_tile == tile) return i;
  }
  return app.tiles.size();
}

// The `nth` instruction of the row for which `match` holds, and the word it starts with.
template <class Match>
std::optional<std::pair<WordAt, std::uint32_t>> instruction(const Row& row, std::size_t nth, Match match) {
  for (const auto& i : row.decoded.instructions) {
    if (match(i.operation) && nth-- == 0)
      return std::pair{WordAt{row.image, row.address + 4 * i.word_index}, row.words[i.word_index]};
  }
  return std::nullopt;
}

// The `nth` matching instruction of the `row`-th exchange row of `tile` (in
// address order) among those that send and hold such an instruction.
template <class Match>
std::optional<std::pair<WordAt, std::uint32_t>> find_in_rows(const std::vector<Row>& rows,
                                                             const ipu_package::Application& app, std::uint32_t tile,
                                                             std::size_t row, std::size_t nth, Match match) {
  for (const Row& r : rows) {
    if (app.tiles[r.image].physical_tile != tile) continue;
    const bool sends = std::ranges::any_of(r.decoded.instructions, [](const auto& i) { return i.operation.template is<PlanOperation::Send>(); });
    if (!sends) continue;
    auto found = instruction(r, nth, match);
    if (found && row-- == 0) return found;
  }
  return std::nullopt;
}

bool send_of(const PlanOperation& op, ipu_exchange::SendEncoding encoding) {
  const auto* send = op.get<PlanOperation::Send>();
  return send != nullptr && send->encoding == encoding;
}
bool pic_send_with(const PlanOperation& op, ipu_exchange::IncomingControlStream stream, std::uint32_t value_at_least) {
  const auto* send = op.get<PlanOperation::Send>();
  return send != nullptr && send->encoding == ipu_exchange::SendEncoding::Pic && send->controls.size() == 1 &&
         send->controls[0].stream == stream && send->controls[0].value >= value_at_least &&
         (stream == ipu_exchange::IncomingControlStream::Pic || send->controls[0].value != 0x640);
}

// A change of the `nth` matching instruction of tile `tile`'s `row`-th
// sending row that has one.
template <class Match>
Selector in_row(std::uint32_t tile, std::size_t row, std::size_t nth, Match match,
                std::function<std::uint32_t(std::uint32_t)> change) {
  return [=](const ipu_package::Application& app, const std::vector<Row>& rows) -> std::optional<Change> {
    auto found = find_in_rows(rows, app, tile, row, nth, match);
    if (!found) return std::nullopt;
    return Change{found->first, change(found->second)};
  };
}

// The tile's generated program, as (address, word) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> program_words(const ipu_package::Application& app,
                                                                   std::size_t image) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> words;
  for (const auto& region : app.debug_regions) {
    if (region.name != "generated tile program" || region.physical_tile != app.tiles[image].physical_tile) continue;
    for (std::uint32_t a = region.start; a < region.start + region.size; a += 4) words.emplace_back(a, read_word(app, {image, a}));
  }
  return words;
}

constexpr std::uint32_t kSetziMask = 0xFFF00000u;
std::uint32_t setzi(std::uint32_t reg) { return 0x19000000u | reg << 20; }
constexpr std::uint32_t kCallMask = 0xFFF80000u;
constexpr std::uint32_t kCall = 0x18A00000u;

// A change of the tile program's word `back` words before its `nth` call
// (kernel, routine or row) whose target the row-call word form names, among
// the calls `match` accepts (given the words before it).
Selector in_program(std::uint32_t tile, std::size_t nth, std::function<bool(std::span<const std::uint32_t>)> match,
                    std::size_t back, std::function<std::uint32_t(std::uint32_t)> change) {
  return [=](const ipu_package::Application& app, const std::vector<Row>&) -> std::optional<Change> {
    const std::size_t image = image_of(app, tile);
    if (image == app.tiles.size()) return std::nullopt;
    const auto words = program_words(app, image);
    std::vector<std::uint32_t> plain;
    for (const auto& [a, w] : words) plain.push_back(w);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if ((plain[i] & kCallMask) != kCall || i < back) continue;
      if (!match(std::span(plain).first(i + 1))) continue;
      if (seen++ == nth) return Change{{image, words[i - back].first}, change(plain[i - back])};
    }
    return std::nullopt;
  };
}

// A call of a kernel whose argument registers r2, r3 and r4 were just set.
bool kernel_call(std::span<const std::uint32_t> upto) {
  const std::size_t n = upto.size();
  return n >= 4 && (upto[n - 4] & kSetziMask) == setzi(2) && (upto[n - 3] & kSetziMask) == setzi(3) &&
         (upto[n - 2] & kSetziMask) == setzi(4);
}
// A call of an exchange row right after the phase's sync.
bool row_call(std::span<const std::uint32_t> upto) {
  const std::size_t n = upto.size();
  return n >= 2 && (upto[n - 2] & 0xFFFFFF00u) == 0x41800000u;
}

// A change of the setzi of register `reg` before the tile program's `nth`
// call among those whose arguments set register `needs`.
Selector in_call(std::uint32_t tile, std::size_t nth, std::uint32_t needs, std::uint32_t reg,
                 std::function<std::uint32_t(std::uint32_t)> change) {
  return [=](const ipu_package::Application& app, const std::vector<Row>&) -> std::optional<Change> {
    const std::size_t image = image_of(app, tile);
    if (image == app.tiles.size()) return std::nullopt;
    const auto words = program_words(app, image);
    std::size_t seen = 0, first = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if ((words[i].second & 0xFF000000u) != 0x18000000u) continue;
      const auto args = std::span(words).subspan(first, i - first);
      first = i + 1;
      const auto set = [&](std::uint32_t r) {
        return std::ranges::find_if(args, [&](const auto& w) { return (w.second & kSetziMask) == setzi(r); });
      };
      if (set(needs) == args.end() || set(reg) == args.end() || seen++ != nth) continue;
      return Change{{image, set(reg)->first}, change(set(reg)->second)};
    }
    return std::nullopt;
  };
}

std::uint32_t plus(std::uint32_t w, std::uint32_t delta) { return w + delta; }

class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mlp_ = new Mlp(compile_mlp()); }
  static void TearDownTestSuite() {
    delete mlp_;
    mlp_ = nullptr;
  }
  static Mlp* mlp_;
};

Mlp* FaultInjection::mlp_ = nullptr;

std::vector<Fault> faults() {
  using ipu_exchange::IncomingControlStream;
  using ipu_exchange::SendEncoding;
  const auto explicit_send = [](const PlanOperation& op) { return send_of(op, SendEncoding::Explicit); };
  const auto offset_send = [](const PlanOperation& op) { return send_of(op, SendEncoding::Offset); };
  const auto pointer_send = [](const PlanOperation& op) { return pic_send_with(op, IncomingControlStream::Pic, 1); };
  const auto select_send = [](const PlanOperation& op) { return pic_send_with(op, IncomingControlStream::Xpic, 0); };
  const auto delay = [](const PlanOperation& op) { return op.is<PlanOperation::Delay>(); };
  const auto control = [](const PlanOperation& op) { return op.is<PlanOperation::IncomingControl>(); };
  const auto ret = [](const PlanOperation& op) { return op.is<PlanOperation::Return>(); };
  // Field steps: one send item is bit 21, the explicit address field counts
  // items from bit 3, a control's value field from bit 0.
  constexpr std::uint32_t kItem = 1u << 21, kAddress = 1u << 3;
  return {
      {"first explicit send of tile 0, address one item later", in_row(0, 0, 0, explicit_send, [](auto w) { return plus(w, kAddress); }), fails()},
      {"third explicit send of tile 0, address one item earlier", in_row(0, 0, 2, explicit_send, [](auto w) { return w - kAddress; }), fails()},
      {"first explicit send of tile 0, one item more", in_row(0, 0, 0, explicit_send, [](auto w) { return plus(w, kItem); }), fails()},
      {"second explicit send of tile 0, one item fewer", in_row(0, 0, 1, explicit_send, [](auto w) { return w - kItem; }), fails()},
      {"first continuation of tile 0, one item fewer", in_row(0, 0, 0, offset_send, [](auto w) { return w - kItem; }), fails()},
      {"last continuation of tile 0, one item more", in_row(0, 0, 5, offset_send, [](auto w) { return plus(w, kItem); }), fails()},
      {"first receive pointer of tile 0, one word later", in_row(0, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"second receive pointer of tile 0, one word later", in_row(0, 0, 1, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first receive pointer of tile 0, one item fewer", in_row(0, 0, 0, pointer_send, [](auto w) { return w - kItem; }), fails()},
      {"second sender selection of tile 0, the next tile", in_row(0, 0, 1, select_send, [](auto w) { return plus(w, 1); }), fails()},
      {"fourth sender selection of tile 0, tile 64 further", in_row(0, 0, 3, select_send, [](auto w) { return plus(w, 64); }), fails()},
      {"opening selection of tile 0, none", in_row(0, 0, 0, control, [](auto w) { return (w & ~0x3FFFu) | 0x640; }), fails()},
      {"first delay of tile 0, one cycle longer", in_row(0, 0, 0, delay, [](auto w) { return plus(w, 1); }), fails()},
      {"first delay of tile 0, 1000 cycles longer", in_row(0, 0, 0, delay, [](auto w) { return plus(w, 1000); }), fails()},
      // The row runs on into the next one, whose sends still read address 0
      // (its patches come later): the card faults that read. This passed
      // while the device sent items from outside tile memory as zeros.
      {"end of tile 0's first row, a delay", in_row(0, 0, 0, ret, [](auto) { return ipu_exchange::delay_word(1); }), fails()},
      {"patched send of tile 0's second row, another address", in_row(0, 1, 0, explicit_send, [](auto w) { return plus(w, kAddress); }),
       harmless("the row's patch table writes this word whole before the row runs")},
      {"first explicit send of tile 2, address one item later", in_row(2, 0, 0, explicit_send, [](auto w) { return plus(w, kAddress); }), fails()},
      {"first receive pointer of tile 2, one word earlier", in_row(2, 0, 0, pointer_send, [](auto w) { return w - 1; }), fails()},
      {"first receive pointer of tile 64, one word later", in_row(64, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first sender selection of tile 66, the previous tile", in_row(66, 0, 0, select_send, [](auto w) { return w - 1; }), fails()},
      {"last delay of tile 2's second row, one cycle longer", in_row(2, 1, 1, delay, [](auto w) { return plus(w, 1); }), fails()},
      {"first receive pointer of tile 0, outside tile memory", in_row(0, 0, 0, pointer_send, [](auto w) { return w | 0x3FFFFu; }), fails()},
      {"first explicit send of tile 0, address outside tile memory", in_row(0, 0, 0, explicit_send, [](auto w) { return w | 0x3FFFFu << 3; }), fails()},
      {"final delay of tile 0's second row, 100 cycles longer", in_row(0, 0, 3, delay, [](auto w) { return plus(w, 100); }),
       harmless("it follows the row's last transfer: the tile leaves the phase 100 cycles later, nothing moves")},
      {"first reduction of tile 0, one partial fewer", in_call(0, 0, 6, 5, [](auto w) { return w - 1; }), fails()},
      {"first reduction of tile 0, one element fewer", in_call(0, 0, 6, 6, [](auto w) { return w - 1; }), fails()},
      {"first product's left operand of tile 0, 4 bytes later", in_program(0, 0, kernel_call, 2, [](auto w) { return plus(w, 4); }), fails()},
      {"first product's output of tile 0, 4 bytes later", in_program(0, 0, kernel_call, 3, [](auto w) { return plus(w, 4); }), fails()},
      {"first product's right operand of tile 0, 16 bytes later", in_program(0, 0, kernel_call, 1, [](auto w) { return plus(w, 16); }), fails()},
      {"first row call of tile 0, one word in", in_program(0, 0, row_call, 0, [](auto w) { return plus(w, 1); }), fails()},
      {"second row call of tile 0, one word in", in_program(0, 1, row_call, 0, [](auto w) { return plus(w, 1); }), fails()},
      {"first phase sync of tile 0, the idle tiles' sync", in_program(0, 0, row_call, 1, [](auto w) { return w ^ 2u; }),
       harmless("a sync's value carries nothing beyond the boundary: either waits for every tile, and the row "
                "starts on the same cycle")},
  };
}

// Every changed word's run against its row of the table; the record at the
// end counts the runs that still pass.
TEST_F(FaultInjection, EveryChangedWordFailsItsCheckOrIsExplained) {
  const auto& app = mlp_->package.application;
  const Outcome pristine = run_checked(*mlp_, app);
  ASSERT_TRUE(pristine.passed) << pristine.failure;
  const auto rows = exchange_rows(app);
  const auto table = faults();
  ASSERT_GE(table.size(), 20u);
  std::size_t passing = 0;
  for (const Fault& f : table) {
    SCOPED_TRACE(f.name);
    const auto change = f.select(app, rows);
    ASSERT_TRUE(change) << "the word is not in the package";
    const std::uint32_t before = read_word(app, change->at);
    ASSERT_NE(before, change->word);
    ipu_package::Application changed = app;
    write_word(changed, change->at, change->word);
    const Outcome o = run_checked(*mlp_, changed);
    if (o.passed) ++passing;
    fmt::print("fault=\"{}\" tile={} address=0x{:x} word=0x{:08x}->0x{:08x} passed={} largestError={} "
               "tilesReadingUnwritten={}\n",
               f.name, app.tiles[change->at.image].physical_tile, change->at.address, before, change->word, o.passed,
               o.largest_error, o.unwritten_tiles);
    switch (f.expected.kind) {
      case Expected::Kind::Fails:
        EXPECT_FALSE(o.passed) << "passes unexplained, largest error " << o.largest_error << " (unchanged package "
                               << pristine.largest_error << ")";
        break;
      case Expected::Kind::Harmless:
        EXPECT_TRUE(o.passed) << o.failure;
        EXPECT_EQ(o.largest_error, pristine.largest_error) << f.expected.why;
        break;
      case Expected::Kind::HiddenByTolerance:
        EXPECT_TRUE(o.passed) << o.failure;
        EXPECT_LE(o.largest_error, f.expected.largest_error) << f.expected.why;
        break;
    }
  }
  fmt::print("faultInjectionRuns={} stillPassing={}\n", table.size(), passing);
}

}  // namespace
