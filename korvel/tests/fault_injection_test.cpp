// One word of a compiled application changed at a time, in memory past its
// validation (what the loaded card runs; a package file changed on disk is
// refused by its digest before it is loaded), run on the simulated D600 and
// checked as the workload checks itself. Each run ends one of three ways: it fails its check, it
// passes with output bytes identical to the unchanged package's, or it
// passes with a changed output that the check's tolerance let through. The
// table says which for every change, and why for the runs that pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-exchange/decoder.h"
#include "ipu-exchange/words.h"
#include "korvel/run/attention_smoke.h"
#include "korvel/run/benchmarks.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/reference_run.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "korvel/tests/simulated_card_package.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

namespace tile_memory = zaz_ozazoda::memory;

using ipu_exchange::PlanOperation;

using Compiled = korvel::tests::CompiledWorkload;

// How one run of a package ended.
enum class Result : std::uint8_t {
  Failed,     // its check refused it, or the card stopped
  Unchanged,  // passed, with output bytes identical to the unchanged package's
  Changed,    // passed with a changed output: the check's tolerance let it through
};

std::string_view name_of(Result r) {
  switch (r) {
    case Result::Failed: return "failed";
    case Result::Unchanged: return "unchanged";
    case Result::Changed: return "changed";
  }
  return "";
}

struct Outcome {
  bool passed = false;
  float largest_error = 0;  // of a passed run
  std::string failure;      // the first line of a failed run's error
  std::size_t unwritten_tiles = 0;
  korvel::run::Bytes output;  // every output binding's data, when the run got that far
};

// The workload's own check, on a fresh simulated card: mlp-smoke's reference
// run (within 0.02 of the device-precision reference), attention-smoke's
// recomputation (its fixed tolerances).
Outcome run_checked(const Compiled& compiled, const ipu_package::Application& application) {
  std::shared_ptr<stand_ins::device::SimulatedD600> sim;
  Outcome o;
  auto device = korvel::tests::load_on_simulated_card(compiled, application, sim);
  if (!device) {
    o.failure = device.error().message();
    return o;
  }
  std::expected<float, support::ErrorChain> checked = 0.0f;
  ::testing::internal::CaptureStdout();
  if (compiled.workload == korvel::options::Workload::MlpSmoke) {
    // The output is kept even when the check refuses it.
    class Keeping final : public korvel::run::InferenceDevice {
     public:
      Keeping(runtime::DeviceHandle device, const ipu_package::Application* app, korvel::run::Bytes& kept)
          : session_(std::move(device), app), kept_(kept) {}
      std::expected<void, support::ErrorChain> open_session() override { return session_.open_session(); }
      std::expected<void, support::ErrorChain> start_session() override { return session_.start_session(); }
      std::expected<void, support::ErrorChain> initialize(std::span<const std::uint8_t> w) override {
        return session_.initialize(w);
      }
      std::expected<void, support::ErrorChain> invoke_run(std::span<const std::uint8_t> i) override {
        return session_.invoke_run(i);
      }
      std::expected<korvel::run::OutputBytes, support::ErrorChain> finish_run() override {
        auto out = session_.finish_run();
        if (out) kept_.assign(out->begin(), out->end());
        return out;
      }
      std::expected<void, support::ErrorChain> wait_for_completion(std::uint64_t t) override {
        return session_.wait_for_completion(t);
      }
      std::string failure_report() override { return session_.failure_report(); }
      void close_session() override { session_.close_session(); }

     private:
      korvel::run::SessionInferences session_;
      korvel::run::Bytes& kept_;
    } session(*device, &application, o.output);
    auto r = korvel::run::run_reference(session, application, compiled.graph, compiled.package, 60,
                                        korvel::diagnostic::Elementwise{0.02f, 0.0f}, false, 1, std::nullopt,
                                        std::nullopt);
    if (r) checked = r->largest_error;
    else checked = std::unexpected(std::move(r.error()));
  } else {
    namespace smoke = korvel::run::attention_smoke;
    korvel::run::SessionInferences session(*device, &application);
    auto inputs = smoke::fill_inputs(application);
    EXPECT_TRUE(inputs) << inputs.error().message();
    auto output = korvel::run::run_once(session, application, {}, inputs->image, 60);
    if (!output) {
      checked = std::unexpected(std::move(output.error()));
    } else {
      o.output.assign(output->begin(), output->end());
      auto r = smoke::check_output(application, *output, inputs->parts);
      if (r) checked = r->max_error;
      else checked = std::unexpected(std::move(r.error()));
    }
  }
  ::testing::internal::GetCapturedStdout();
  o.unwritten_tiles = sim->tiles().unwritten_reads().size();
  if (checked) {
    o.passed = true;
    o.largest_error = *checked;
  } else {
    o.failure = checked.error().message();
    if (const auto eol = o.failure.find('\n'); eol != std::string::npos) o.failure.resize(eol);
  }
  return o;
}

Result result_of(const Outcome& o, const Outcome& pristine) {
  if (!o.passed) return Result::Failed;
  return o.output == pristine.output ? Result::Unchanged : Result::Changed;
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

// The expected outcome of a changed package's checked run, and for a run
// that passes, why.
struct Expected {
  Result result = Result::Failed;
  std::string why;
};
Expected fails() { return {}; }
Expected unchanged(std::string why) { return {Result::Unchanged, std::move(why)}; }
Expected changed(std::string why) { return {Result::Changed, std::move(why)}; }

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

using ProgramWord = std::pair<std::uint32_t, std::uint32_t>;  // address, word
// Whether a call word, with the words since the previous call, is one to count.
using CallFilter = std::function<bool(const ipu_package::Application&, std::uint32_t tile, std::uint32_t call,
                                      std::span<const ProgramWord> arguments)>;

// A change of the setzi of register `reg` before the tile program's `nth`
// call among those `accepts` takes that set the register.
Selector call_argument(std::uint32_t tile, std::size_t nth, std::uint32_t reg, CallFilter accepts,
                       std::function<std::uint32_t(std::uint32_t)> change) {
  return [=](const ipu_package::Application& app, const std::vector<Row>&) -> std::optional<Change> {
    const std::size_t image = image_of(app, tile);
    if (image == app.tiles.size()) return std::nullopt;
    const auto words = program_words(app, image);
    std::size_t seen = 0, first = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if ((words[i].second & 0xFF000000u) != 0x18000000u) continue;
      const auto args = std::span<const ProgramWord>(words).subspan(first, i - first);
      first = i + 1;
      const auto set = std::ranges::find_if(args, [&](const auto& w) { return (w.second & kSetziMask) == setzi(reg); });
      if (set == args.end() || !accepts(app, tile, words[i].second, args) || seen++ != nth) continue;
      return Change{{image, set->first}, change(set->second)};
    }
    return std::nullopt;
  };
}

std::uint32_t plus(std::uint32_t w, std::uint32_t delta) { return w + delta; }

// Each workload compiled once, when its first case asks for it.
class FaultInjection : public ::testing::Test {
 protected:
  static const Compiled& compiled(korvel::options::Workload workload) {
    static std::map<korvel::options::Workload, std::unique_ptr<Compiled>> cache;
    auto& slot = cache[workload];
    if (!slot) slot = std::make_unique<Compiled>(korvel::tests::compile_on_64_tiles(workload, false));
    return *slot;
  }
};

// The row instructions the tables change.
bool explicit_send(const PlanOperation& op) { return send_of(op, ipu_exchange::SendEncoding::Explicit); }
bool offset_send(const PlanOperation& op) { return send_of(op, ipu_exchange::SendEncoding::Offset); }
bool pointer_send(const PlanOperation& op) {
  return pic_send_with(op, ipu_exchange::IncomingControlStream::Pic, 1);
}
bool select_send(const PlanOperation& op) {
  return pic_send_with(op, ipu_exchange::IncomingControlStream::Xpic, 0);
}
bool delay(const PlanOperation& op) { return op.is<PlanOperation::Delay>(); }
bool control(const PlanOperation& op) { return op.is<PlanOperation::IncomingControl>(); }
bool ret(const PlanOperation& op) { return op.is<PlanOperation::Return>(); }
// Field steps: one send item is bit 21, the explicit address field counts
// items from bit 3, a control's value field from bit 0.
constexpr std::uint32_t kItem = 1u << 21, kAddress = 1u << 3;

std::vector<Fault> mlp_faults() {
  return {
      {"first explicit send of tile 0, address one item later", in_row(0, 0, 0, explicit_send, [](auto w) { return plus(w, kAddress); }), fails()},
      {"third explicit send of tile 0, address one item earlier", in_row(0, 0, 2, explicit_send, [](auto w) { return w - kAddress; }), fails()},
      {"first explicit send of tile 0, one item more", in_row(0, 0, 0, explicit_send, [](auto w) { return plus(w, kItem); }), fails()},
      {"second explicit send of tile 0, one item fewer", in_row(0, 0, 1, explicit_send, [](auto w) { return w - kItem; }), fails()},
      {"first continuation of tile 0, one item fewer", in_row(0, 0, 0, offset_send, [](auto w) { return w - kItem; }), fails()},
      {"last continuation of tile 0, one item more", in_row(0, 0, 3, offset_send, [](auto w) { return plus(w, kItem); }), fails()},
      {"first receive pointer of tile 0, one word later", in_row(0, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"receive pointer of tile 2's second row, one word later", in_row(2, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first receive pointer of tile 0, one item fewer", in_row(0, 0, 0, pointer_send, [](auto w) { return w - kItem; }), fails()},
      {"second sender selection of tile 0, the next tile", in_row(0, 0, 1, select_send, [](auto w) { return plus(w, 1); }), fails()},
      {"fourth sender selection of tile 0, tile 64 further", in_row(0, 0, 3, select_send, [](auto w) { return plus(w, 64); }), fails()},
      {"opening selection of tile 0, none", in_row(0, 0, 0, control, [](auto w) { return (w & ~0x3FFFu) | 0x640; }), fails()},
      {"first delay of tile 0, one cycle longer", in_row(0, 0, 0, delay, [](auto w) { return plus(w, 1); }), fails()},
      {"first delay of tile 0, 1000 cycles longer", in_row(0, 0, 0, delay, [](auto w) { return plus(w, 1000); }), fails()},
      // The row runs on into the next one, out of step with every other
      // tile's rows: the run fails.
      {"end of tile 0's first row, a delay", in_row(0, 0, 0, ret, [](auto) { return ipu_exchange::delay_word(1); }), fails()},
      {"first explicit send of tile 0's second row, address one item later", in_row(0, 1, 0, explicit_send, [](auto w) { return plus(w, kAddress); }), fails()},
      {"first explicit send of tile 2, address one item later", in_row(2, 0, 0, explicit_send, [](auto w) { return plus(w, kAddress); }), fails()},
      {"first receive pointer of tile 2, one word earlier", in_row(2, 0, 0, pointer_send, [](auto w) { return w - 1; }), fails()},
      {"first receive pointer of tile 66, one word later", in_row(66, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first sender selection of tile 66, the previous tile", in_row(66, 0, 0, select_send, [](auto w) { return w - 1; }), fails()},
      {"last delay of tile 2's second row, one cycle longer", in_row(2, 1, 1, delay, [](auto w) { return plus(w, 1); }), fails()},
      {"first receive pointer of tile 0, outside tile memory", in_row(0, 0, 0, pointer_send, [](auto w) { return w | 0x3FFFFu; }), fails()},
      {"first explicit send of tile 0, address outside tile memory", in_row(0, 0, 0, explicit_send, [](auto w) { return w | 0x3FFFFu << 3; }), fails()},
      {"final delay of tile 0's first row, 100 cycles longer", in_row(0, 0, 4, delay, [](auto w) { return plus(w, 100); }),
       unchanged("it follows the row's last transfer: the tile leaves the phase 100 cycles later, nothing moves")},
      {"first product's left operand of tile 0, 4 bytes later", in_program(0, 0, kernel_call, 2, [](auto w) { return plus(w, 4); }), fails()},
      {"first product's output of tile 0, 4 bytes later", in_program(0, 0, kernel_call, 3, [](auto w) { return plus(w, 4); }), fails()},
      {"first product's right operand of tile 0, 16 bytes later", in_program(0, 0, kernel_call, 1, [](auto w) { return plus(w, 16); }), fails()},
      {"first row call of tile 0, one word in", in_program(0, 0, row_call, 0, [](auto w) { return plus(w, 1); }), fails()},
      {"second row call of tile 0, one word in", in_program(0, 1, row_call, 0, [](auto w) { return plus(w, 1); }), fails()},
      {"first phase sync of tile 0, the idle tiles' sync", in_program(0, 0, row_call, 1, [](auto w) { return w ^ 2u; }),
       unchanged("a sync's value carries nothing beyond the boundary: either waits for every tile, and the row "
                "starts on the same cycle")},
  };
}

// A change of the word at `address` in tile `tile`'s image.
Selector at_address(std::uint32_t tile, std::uint32_t address, std::function<std::uint32_t(std::uint32_t)> change) {
  return [=](const ipu_package::Application& app, const std::vector<Row>&) -> std::optional<Change> {
    const std::size_t image = image_of(app, tile);
    if (image == app.tiles.size() || word_bytes(const_cast<ipu_package::Application&>(app), {image, address}) == nullptr)
      return std::nullopt;
    return Change{{image, address}, change(read_word(app, {image, address}))};
  };
}

// A change of the setzi of register `reg` before tile `tile`'s `nth` call of
// the routine whose symbol starts with `routine`.
Selector argument(std::uint32_t tile, std::string routine, std::size_t nth, std::uint32_t reg,
                  std::function<std::uint32_t(std::uint32_t)> change) {
  return call_argument(
      tile, nth, reg,
      [routine](const ipu_package::Application& app, std::uint32_t tile, std::uint32_t call,
                std::span<const ProgramWord>) {
        if ((call & kCallMask) != kCall) return false;
        const auto target = app.symbolize_pc(tile, (call & 0x7FFFFu) << 2);
        return target && target->starts_with(routine);
      },
      std::move(change));
}

std::vector<Fault> attention_faults() {
  const std::string score = "gemm_f16_init_large_rows_interleaved_k80", weighted = "gemm_f16_init_large_rows_interleaved_k32";
  const std::string softmax = "attention_softmax", merge = "attention_merge", fill = "fill_zero_u64";
  return {
      // Exchange rows. Tile 0's first row hands out the inputs in 152 explicit sends.
      {"first explicit send of tile 0, address one item later", in_row(0, 0, 0, explicit_send, [](auto w) { return plus(w, kAddress); }),
       changed("the receivers of tile 0's first transfer get input values shifted by one item; the output moves by "
               "up to 0.0046 (0.000074 unchanged), inside the check's 0.012")},
      {"100th explicit send of tile 0, address one item later", in_row(0, 0, 99, explicit_send, [](auto w) { return plus(w, kAddress); }), fails()},
      {"last explicit send of tile 0's first row, one item fewer", in_row(0, 0, 151, explicit_send, [](auto w) { return w - kItem; }), fails()},
      {"first explicit send of tile 2, one item more", in_row(2, 0, 0, explicit_send, [](auto w) { return plus(w, kItem); }), fails()},
      {"first receive pointer of tile 0, one word later", in_row(0, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first receive pointer of tile 64, one word later", in_row(64, 0, 0, pointer_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first sender selection of tile 0, the next tile", in_row(0, 0, 0, select_send, [](auto w) { return plus(w, 1); }), fails()},
      {"first sender selection of tile 66, the previous tile", in_row(66, 0, 0, select_send, [](auto w) { return w - 1; }), fails()},
      {"opening selection of tile 0's second row, none", in_row(0, 0, 0, control, [](auto w) { return (w & ~0x3FFFu) | 0x640; }), fails()},
      {"first delay of tile 0, one cycle longer", in_row(0, 0, 0, delay, [](auto w) { return plus(w, 1); }), fails()},
      {"end of tile 0's first row, a delay", in_row(0, 0, 0, ret, [](auto) { return ipu_exchange::delay_word(1); }), fails()},
      {"final delay of tile 0's fourth row, 100 cycles longer", in_row(0, 1, 2, delay, [](auto w) { return plus(w, 100); }),
       unchanged("it follows the row's last transfer: the tile leaves the phase 100 cycles later, nothing moves")},
      // Tile programs: the arguments of the kernels and copies, the row calls and syncs.
      {"score product's left operand of tile 2, 4 bytes later", argument(2, score, 0, 3, [](auto w) { return plus(w, 4); }),
       changed("tile 2's scores are taken from query rows shifted by two elements; its output rows move by up to "
               "0.0117, just inside the check's 0.012")},
      {"score product's output of tile 0, 4 bytes later", argument(0, score, 0, 2, [](auto w) { return plus(w, 4); }), fails()},
      {"softmax's scores of tile 0, 4 bytes later", argument(0, softmax, 0, 3, [](auto w) { return plus(w, 4); }), fails()},
      {"softmax's key count of tile 0, one fewer", argument(0, softmax, 0, 7, [](auto w) { return w - 1; }), fails()},
      {"weighted product's right operand of tile 0, 16 bytes later", argument(0, weighted, 0, 3, [](auto w) { return plus(w, 16); }), fails()},
      {"merge's output of tile 0, 4 bytes later", argument(0, merge, 0, 2, [](auto w) { return plus(w, 4); }), fails()},
      {"zero fill after the merge of tile 0, 4 bytes later", argument(0, fill, 6, 2, [](auto w) { return plus(w, 4); }),
       changed("the fill of the output staging words starts 4 bytes on: 4 output bytes differ, and the largest error "
               "stays the unchanged package's")},
      {"first strided copy of tile 64, one row fewer", argument(64, "copy_strided_u64", 0, 4, [](auto w) { return w - 1; }), fails()},
      {"first row call of tile 0, one word in", in_program(0, 0, row_call, 0, [](auto w) { return plus(w, 1); }), fails()},
      {"third phase sync of tile 0, the idle tiles' sync", in_program(0, 2, row_call, 1, [](auto w) { return w ^ 2u; }),
       unchanged("a sync's value carries nothing beyond the boundary: either waits for every tile, and the row "
                 "starts on the same cycle")},
      // Data: the host exchange descriptors, the completion word, the linked runtime and kernels.
      {"third host descriptor word of tile 0, plus one",
       at_address(0, tile_memory::kProgramData.start + 8, [](auto w) { return plus(w, 1); }), fails()},
      {"completion word of tile 0, one",
       at_address(0, tile_memory::kRuntimeState.start, [](auto w) { return plus(w, 1); }),
       unchanged("the runtime writes the completion word as the tile's program ends, before the host reads it")},
      {"softmax kernel's first word, plus one", at_address(0, 0x4d8c0, [](auto w) { return plus(w, 1); }), fails()},
      {"runtime start's first word, plus one",
       at_address(0, tile_memory::kFirstLinkRegion.start, [](auto w) { return plus(w, 1); }), fails()},
  };
}

// Every changed word's run against its row of the table, one record per
// run and a closing record that counts the three ends.
void run_table(const Compiled& compiled, std::string_view workload, const std::vector<Fault>& table) {
  const auto& app = compiled.package.application;
  const Outcome pristine = run_checked(compiled, app);
  ASSERT_TRUE(pristine.passed) << pristine.failure;
  ASSERT_FALSE(pristine.output.empty());
  const auto rows = exchange_rows(app);
  std::size_t counts[3] = {};
  for (const Fault& f : table) {
    SCOPED_TRACE(f.name);
    const auto change = f.select(app, rows);
    ASSERT_TRUE(change) << "the word is not in the package";
    const std::uint32_t before = read_word(app, change->at);
    ASSERT_NE(before, change->word);
    ipu_package::Application changed = app;
    write_word(changed, change->at, change->word);
    const Outcome o = run_checked(compiled, changed);
    const Result r = result_of(o, pristine);
    ++counts[static_cast<int>(r)];
    std::size_t changed_bytes = 0;
    if (o.output.size() == pristine.output.size()) {
      for (std::size_t i = 0; i < o.output.size(); ++i) changed_bytes += o.output[i] != pristine.output[i];
    }
    fmt::print("workload={} fault=\"{}\" tile={} address=0x{:x} word=0x{:08x}->0x{:08x} result={} largestError={} "
               "changedOutputBytes={} tilesReadingUnwritten={}\n",
               workload, f.name, app.tiles[change->at.image].physical_tile, change->at.address, before, change->word,
               name_of(r), o.largest_error, o.passed ? changed_bytes : 0, o.unwritten_tiles);
    EXPECT_EQ(name_of(r), name_of(f.expected.result))
        << (o.passed ? fmt::format("passes, largest error {} (unchanged package {}); expected because: {}",
                                   o.largest_error, pristine.largest_error, f.expected.why)
                     : o.failure);
  }
  fmt::print("workload={} faultInjectionRuns={} failed={} passedUnchanged={} passedChanged={} "
             "unchangedLargestError={}\n",
             workload, table.size(), counts[0], counts[1], counts[2], pristine.largest_error);
}

TEST_F(FaultInjection, MlpSmokeChangedWordsFailOrAreExplained) {
  const auto table = mlp_faults();
  ASSERT_GE(table.size(), 20u);
  run_table(compiled(korvel::options::Workload::MlpSmoke), "mlp-smoke", table);
}

TEST_F(FaultInjection, AttentionSmokeChangedWordsFailOrAreExplained) {
  const auto table = attention_faults();
  ASSERT_GE(table.size(), 10u);
  run_table(compiled(korvel::options::Workload::AttentionSmoke), "attention-smoke", table);
}

}  // namespace
