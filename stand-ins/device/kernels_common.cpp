#include "stand-ins/device/kernels_common.h"

namespace stand_ins::device::kernels {

// The job's -D values by name ("NAME" alone reads as "1").
Defines defines_of(const sdk::RoutineBody& body) {
  Defines out;
  for (const std::string& d : body.defines) {
    const auto eq = d.find('=');
    if (eq == std::string::npos) out.insert_or_assign(d, std::string(1, '1'));
    else out[d.substr(0, eq)] = d.substr(eq + 1);
  }
  return out;
}

// A worker-call wrapper carries only the call's defines; the job's shape is
// on the codelet it calls, which the linker patched into its reference.
void add_codelet_defines(const SimulatedTile& tile, const sdk::DecodedRoutine& wrapper, Defines& defines) {
  if (!defines.contains("WORKER_CODELET_SYMBOL")) return;
  for (std::size_t i = 0; i < wrapper.body.references.size(); ++i) {
    if (wrapper.body.references[i].kind != sdk::ReferenceKind::Call) continue;
    const auto codelet = read_routine(
        tile, sdk::reference_target(sdk::ReferenceKind::Call, wrapper.reference_words.at(i)));
    if (!codelet) return;
    for (auto& [name, value] : defines_of(codelet->body)) defines.try_emplace(name, value);
    return;
  }
}

std::optional<std::uint32_t> number(const Defines& defines, std::string_view name) {
  const auto it = defines.find(name);
  if (it == defines.end() || it->second.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : it->second) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace stand_ins::device::kernels
