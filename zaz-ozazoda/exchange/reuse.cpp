#include "zaz-ozazoda/exchange/reuse.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "support/error.h"
#include "support/parallel.h"
#include "support/siphash.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/select.h"

namespace zaz_ozazoda::exchange::reuse {

std::uint64_t structure_fingerprint(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(10 + transfers.size() * 32);
  support::put_le(bytes, tile_count);
  support::put_le(bytes, static_cast<std::uint64_t>(transfers.size()));
  for (const PendingTransfer& t : transfers) {
    support::put_le(bytes, t.source);
    support::put_le(bytes, t.words);
    support::put_le(bytes, static_cast<std::uint64_t>(t.source_addresses.size()));
    const bool varies = std::any_of(t.source_addresses.begin(), t.source_addresses.end(),
                                    [&](std::uint32_t a) { return a != t.source_addresses.front(); });
    support::put_le(bytes, static_cast<std::uint8_t>(varies ? 1 : 0));
    support::put_le(bytes, static_cast<std::uint64_t>(t.destinations.size()));
    for (const TransferDestination& d : t.destinations) support::put_le(bytes, d.tile);
  }
  return support::siphash13(bytes);
}

std::expected<NormalizedRows, ExchangeLoweringError> normalized_rows(const ipu_exchange::PhaseProgramBuilder& builder) {
  auto finished = builder.finish();
  if (!finished) return std::unexpected(finished.error());
  NormalizedRows rows;
  rows.reserve(finished->rows.size());
  const std::vector<std::uint32_t> inactive = ipu_exchange::EncodedRow::inactive().normalized_words();
  for (const auto& row : finished->rows) rows.push_back(row ? row->normalized_words() : inactive);
  return rows;
}

namespace {

std::uint64_t row_digest(std::span<const std::uint32_t> row, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  support::put_le(bytes, static_cast<std::uint64_t>(row.size()));
  for (const std::uint32_t word : row) support::put_le(bytes, word);
  return support::siphash13(bytes);
}

std::uint64_t digest_of_row_digests(std::span<const std::uint64_t> row_digests) {
  std::vector<std::uint8_t> digests;
  digests.reserve(8 + 8 * row_digests.size());
  support::put_le(digests, static_cast<std::uint64_t>(row_digests.size()));
  for (const std::uint64_t d : row_digests) support::put_le(digests, d);
  return support::siphash13(digests);
}

}  // namespace

std::uint64_t rows_digest(const NormalizedRows& rows) {
  // A digest per tile, then one of those: no copy of every row at once.
  std::vector<std::uint64_t> row_digests;
  row_digests.reserve(rows.size());
  std::vector<std::uint8_t> bytes;
  for (const std::vector<std::uint32_t>& row : rows) row_digests.push_back(row_digest(row, bytes));
  return digest_of_row_digests(row_digests);
}

std::expected<std::uint64_t, ExchangeLoweringError> normalized_rows_digest(
    const ipu_exchange::PhaseProgramBuilder& builder) {
  // As `rows_digest` of `normalized_rows`, each row digested as soon as it
  // is made: the rows of a large phase, and their normalised copies, were
  // held all at once beside the schedule.
  const std::vector<std::uint32_t> inactive = ipu_exchange::EncodedRow::inactive().normalized_words();
  std::vector<std::uint64_t> row_digests(builder.tile_count());
  auto visited = builder.visit_rows([&](std::uint16_t tile, const std::optional<ipu_exchange::EncodedRow>& row) {
    std::vector<std::uint8_t> bytes;
    row_digests[tile] = row ? row_digest(row->normalized_words(), bytes) : row_digest(inactive, bytes);
  });
  if (!visited) return std::unexpected(visited.error());
  return digest_of_row_digests(row_digests);
}

std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> ScheduleRecipe::replay(
    const ScheduleRecipe& recipe, const ipu_target::Topology& topology, std::vector<PendingTransfer>& transfers,
    std::uint16_t tile_count) {
  if (transfers.size() != recipe.widths.size()) return std::nullopt;
  // The paired forms the recipe chose, all made before any transfer changes.
  std::vector<std::pair<std::size_t, PendingTransfer>> swapped;
  {
    auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count, recipe.widths);
    if (!alternatives) return std::unexpected(alternatives.error());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (recipe.widths[i] == ExchangeItemWidth::Word32) continue;
      auto paired = (*alternatives)[i];
      if (!paired) return std::nullopt;
      swapped.emplace_back(i, std::move(*paired));
    }
  }
  // They take their transfers' places, and give them back unless the replay
  // succeeds: a copy of a large phase's transfers cost more than its replay
  // spends on them.
  const auto trade = [&] {
    for (auto& [i, t] : swapped) std::swap(transfers[i], t);
  };
  trade();
  bool succeeded = false;
  struct GiveBack {
    const decltype(trade)& back;
    const bool& succeeded;
    ~GiveBack() {
      if (!succeeded) back();
    }
  } give_back{trade, succeeded};
  const std::vector<PendingTransfer>& rebuilt = transfers;
  auto receives = receive_configuration(rebuilt, tile_count);
  if (!receives) return std::unexpected(receives.error());
  const SchedulingProblem problem = SchedulingProblem::make(rebuilt, tile_count);
  // The encoding check keeps the digest of the rows it finished, so they are
  // encoded once; each of the two runs keeps its own.
  std::optional<std::uint64_t> deferred_rows;
  std::optional<std::uint64_t> validated_rows;
  const auto keeping = [](std::optional<std::uint64_t>& kept) -> EncodingCheck {
    return [&kept](const ipu_exchange::PhaseProgramBuilder& builder) -> std::expected<void, ipu_exchange::ExchangeError> {
      auto digest = normalized_rows_digest(builder);
      if (!digest) return std::unexpected(digest.error().get<ExchangeLoweringError::Exchange>()->error);
      kept = *digest;
      return {};
    };
  };
  // A schedule that encoded without validation will most likely do so again.
  // One that needed validation moved a transfer that did not encode where the
  // unvalidated placement puts it: placed so again, its order fails on
  // alignment or (its addresses relocated) comes out with rows other than
  // the recipe's, so only the validated placement is made. Beside it, the
  // unvalidated one only took threads and memory from it.
  const std::optional<std::uint32_t> shorter_than =
      recipe.horizon < std::numeric_limits<std::uint32_t>::max() ? std::optional(recipe.horizon + 1) : std::nullopt;
  // A recipe made without its sends (none were placed) holds no record.
  const RecordedSends* recorded = recipe.sends == RecordedSends() ? nullptr : &recipe.sends;
  auto schedule = recipe.validated
                      ? materialize_schedule_order(topology, problem, *receives, recipe.order, true,
                                                   keeping(validated_rows), nullptr, shorter_than, recorded)
                      : materialize_schedule_order_with_retry(topology, problem, *receives, recipe.order,
                                                              keeping(deferred_rows), keeping(validated_rows),
                                                              shorter_than, true, recorded);
  if (!schedule && (schedule.error() == not_shorter_error() || schedule.error() == departs_from_record_error())) {
    return std::nullopt;
  }
  if (!schedule) return std::unexpected(schedule.error());
  const std::optional<std::uint64_t>& rows = deferred_rows ? deferred_rows : validated_rows;
  KORVEL_INVARIANT(rows.has_value(), "a materialized replay has its rows");
  if (*rows != recipe.rows) return std::nullopt;
  const std::uint32_t horizon = schedule->horizon;
  const std::uint32_t lower_bound = endpoint_work_lower_bound(rebuilt, tile_count);
  OptimizedSchedule optimized{std::move(*schedule), schedule_kind::kReused, 0, horizon, lower_bound};
  succeeded = true;
  return ScheduledPending{std::move(transfers), std::move(*receives), std::move(optimized)};
}

const ExchangeScheduleCache::Entry* ExchangeScheduleCache::entry(low::ExchangePhaseId phase) const {
  const auto at = entries_.find(phase);
  return at == entries_.end() ? nullptr : &at->second;
}

const ScheduleRecipe* ExchangeScheduleCache::find(low::ExchangePhaseId phase) const {
  const Entry* e = entry(phase);
  return e == nullptr ? nullptr : e->get();
}

const ExchangeScheduleCache::Entry* ExchangeScheduleCache::entry(low::ExchangePhaseId phase,
                                                                  std::uint64_t fingerprint,
                                                                  std::uint32_t stream_words) const {
  const auto fits = [&](const Entry& recipe) {
    return recipe->fingerprint == fingerprint && recipe->stream_words == stream_words;
  };
  if (const Entry* own = entry(phase); own != nullptr && fits(*own)) return own;
  if (structures_) {
    const auto at = structures_->find({fingerprint, stream_words});
    return at == structures_->end() ? nullptr : &at->second;
  }
  for (const auto& [id, recipe] : entries_)
    if (fits(recipe)) return &recipe;
  return nullptr;
}

void ExchangeScheduleCache::insert(low::ExchangePhaseId phase, Entry recipe) {
  entries_.insert_or_assign(phase, std::move(recipe));
  structures_.reset();
}

ExchangeScheduleCache ExchangeScheduleCache::take(low::ExchangePhaseId phase) {
  if (!structures_) {
    auto structures = std::make_shared<Structures>();
    // Entries are visited in phase order and equal keys keep their insertion
    // order, so the lowest phase of a structure is found first.
    for (const auto& [id, recipe] : entries_)
      structures->emplace(std::pair(recipe->fingerprint, recipe->stream_words), recipe);
    structures_ = std::move(structures);
  }
  ExchangeScheduleCache part;
  if (auto node = entries_.extract(phase)) part.entries_.insert(std::move(node));
  part.structures_ = structures_;
  return part;
}

void ExchangeScheduleCache::merge(ExchangeScheduleCache part) {
  for (auto& [phase, recipe] : part.entries_) entries_.insert_or_assign(phase, std::move(recipe));
  structures_.reset();
}

}  // namespace zaz_ozazoda::exchange::reuse
