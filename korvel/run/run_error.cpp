/*
 * Turns a RunError into the text shown to the user, and gives the two operations that a nested
 * error needs: comparison and the walk to its cause. Refused options look their text up in a
 * table, other cases carry fixed text, format their numbers or pass on the message of the error
 * they wrap. A context's message is its own text alone, so a caller that wants the lower failure
 * too has to follow cause() from one error to the next.
 */
#include "korvel/run/run_error.h"

#include <array>

#include "support/overloaded.h"

namespace korvel::run {

namespace {

// Indexed by the numeric value of OptionCheck, so the strings must stand in the enumerators'
// order: TileCount has value 11 and takes the twelfth string. A check added in the middle of the
// enum needs its string at the same place, or the later refusals show the wrong text. With too few
// strings the array still compiles and ends in empty views.
constexpr std::array<std::string_view, 17> kCheckMessages{
    "--reference-run requires a computational graph workload",
    "--diagnostic-run requires a computational workload",
    "--diagnostic-samples must be nonzero",
    "--exchange-replay-samples must be nonzero",
    "--diagnostic-run cannot be combined with --profile-output",
    "--profile-output and --no-profile require a benchmark workload",
    "--exchange-diagnostic-case requires --workload exchange-stress",
    "--mlp-* shape options require --workload siglip-mlp-benchmark",
    "numerical workloads require compilation to retain logical storage metadata; omit --reuse-package",
    "--benchmark-* shape options require --workload gemm-benchmark",
    "--attention-* shape options require --workload siglip-attention-benchmark",
    "tile count exceeds u16",
    "attention batch/head count overflow",
    "--attention-blocks must be nonzero",
    "--attention-batch and --attention-heads must be nonzero",
    "MLP dimension overflow",
    "--fp8-scale does not apply to attention-smoke: its query, key and value are fixed F16 inputs and it has no GEMM "
    "to quantize",
};

}  // namespace

std::string RunError::message() const {
  return visit(support::Overloaded{
      [](const Refused& e) { return std::string(kCheckMessages[static_cast<std::size_t>(e.check)]); },
      [](const BenchmarkShape&) {
        return std::string(
            "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16");
      },
      [](const MlpShape&) {
        return std::string(
            "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of "
            "64");
      },
      [](const AttentionTiles& e) { return fmt::format("attention workload requires at least {} tiles", e.minimum); },
      [](const MlpBlocks&) { return std::string("--mlp-blocks must be nonzero"); },
      [](const AttentionWidth&) { return std::string("attention model width overflow"); },
      [](const QkvWidth&) { return std::string("QKV width overflow"); },
      [](const TileMemoryBudget&) { return std::string("tile SRAM budget overflow"); },
      [](const ExchangeTableBudget&) { return std::string("exchange table budget overflow"); },
      [](const Fp8Scale&) {
        return std::string("FP8 operand scale must be in -16..=15 so the product scale fits the ISA");
      },
      [](const RuntimeSourceParent&) { return std::string("runtime source has no parent directory"); },
      [](const StressReusesPackage&) {
        return std::string(
            "--reuse-package is not supported by exchange-stress because its manifest is generated with the package");
      },
      [](const WideCases& e) {
        // Tested first because matrix - first_case below is unsigned and would wrap for a first
        // case past the end. With matrix 16, a first case of 16 gives the range 0..15.
        if (e.first_case >= e.matrix)
          return fmt::format("--exchange-wide-first-case {} is past the wide pattern's cases: give 0..{}", e.first_case,
                             e.matrix - 1);
        // Here first_case is inside the matrix, so the count is what was refused. With matrix 16,
        // first case 10 and 8 cases, the text offers --exchange-cases 1..6.
        return fmt::format(
            "--exchange-cases {}: the wide pattern has cases 0..{}, so from --exchange-wide-first-case {} give "
            "--exchange-cases 1..{} (or leave it out to run them all)",
            e.cases, e.matrix - 1, e.first_case, e.matrix - e.first_case);
      },
      [](const Graph& e) { return e.source.message(); },
      [](const Vit& e) { return e.source.message(); },
      [](const Calibration& e) { return e.source.message(); },
      [](const TileMappingRead& e) { return e.source.message(); },
      [](const TileMappingJson& e) { return e.source.message(); },
      [](const FileWrite& e) { return e.source.message(); },
      [](const NotBuilt& e) { return fmt::format("{} is not available in this build of korvel", e.step); },
      [](const IntegerConversion&) { return std::string("out of range integral type conversion attempted"); },
      [](const Os& e) { return e.source.message(); },
      [](const Package& e) { return e.source.message(); },
      [](const Driver& e) { return e.source.message(); },
      [](const Context& e) { return e.text; },
      [](const NeedsFreshPackage& e) { return e.text; },
      [](const NoRunCall&) { return std::string("package has no run call"); },
      [](const InferenceCalls& e) {
        return fmt::format("requested {} inference calls, but the package was built for {}", e.requested, e.built);
      },
      [](const SupervisorsIncomplete& e) { return fmt::format("supervisors did not complete: {}", e.summary); },
      [](const WorkersActive& e) {
        // The opening bracket is part of the string from the start, so a size above 1 means that
        // an entry is already there and a comma is due. The closing bracket comes from the final
        // format. Two workers read "[(3, 1, 2), (4, 0, 1)]".
        std::string list = "[";
        for (const auto& [tile, context, state] : e.workers) {
          if (list.size() > 1) list += ", ";
          list += fmt::format("({}, {}, {})", tile, context, state);
        }
        return fmt::format("workers did not halt: {}]", list);
      },
  });
}

// Written out because a defaulted comparison would compare the shared pointers by address, and two
// contexts built separately from equal errors would then differ.
bool RunError::Context::operator==(const Context& o) const {
  // The negations turn the pointers into booleans, so this rejects a pair in which just one side
  // has a source. After it, either both are null, which is equal, or both can be dereferenced, and
  // nested contexts recurse through RunError's own comparison.
  if (text != o.text || !source != !o.source) return false;
  return !source || *source == *o.source;
}

// The source goes to the heap because a RunError can't hold another one by value. It is const and
// shared, so copies of the context point at the same source.
RunError RunError::context(std::string text, RunError source) {
  return Context{std::move(text), std::make_shared<const RunError>(std::move(source))};
}

// The pointer given for a context belongs to that context and must not outlive its last copy. The
// one for a refused tile count points at a static, valid for the rest of the program. Null ends
// the chain.
const RunError* RunError::cause() const {
  static const RunError conversion(IntegerConversion{});
  if (const auto* context = get<Context>()) return context->source.get();
  const auto* refused = get<Refused>();
  return refused && refused->check == OptionCheck::TileCount ? &conversion : nullptr;
}

}  // namespace korvel::run
