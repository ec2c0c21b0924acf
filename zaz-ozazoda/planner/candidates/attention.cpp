/*
 * Expands one attention plan into the variants the configuration allows, each giving the query-key
 * and the probability-value product either a grid of its own or the shared row distribution. Plans
 * of other kinds come back unchanged, and an empty list means the plan cannot meet the configured
 * scales or product mode. Candidate grids are enumerated per product, filtered by mode and
 * scaling, then paired, with a second variant where reading operands directly is worth pricing.
 */
#include "zaz-ozazoda/planner/candidates/attention.h"

#include <algorithm>
#include <array>
#include <optional>

#include "zaz-ozazoda/compile/config.h"

namespace zaz_ozazoda::planner::candidates::attention {

namespace {

using compile::config::AttentionProducts;
using Grid = std::optional<plan::ProductGrid>;  // none: the shared row distribution

// With 64 key rows each pairing yields one variant; from 65 on it may yield two.
constexpr std::uint32_t kKeyBlock = 64;

// Rounds up without forming x + 15, which could wrap near the top of the range.
std::uint32_t ceil16(std::uint32_t x) { return x / 16 + (x % 16 != 0 ? 1 : 0); }

// Takes as many columns as the group's tiles allow, but no more than one per 16 of `extent`. With
// 64 tiles, r = 4, v = 2 and extent 100, that is min(8, 7) = 7 columns on 56 tiles. A combination
// needing more tiles than the group has gives c = 0 and is skipped.
std::vector<Grid> grids(std::uint32_t tiles_per_group, std::uint32_t query_rows, std::uint32_t key_rows,
                        std::uint32_t extent, std::span<const std::uint16_t> inner_table) {
  std::vector<Grid> out;
  for (std::uint32_t r = 1; r <= 16; ++r) {
    if (r > query_rows) continue;
    for (std::uint16_t v : inner_table) {
      if (v > ceil16(key_rows)) continue;
      const std::uint32_t c = std::min(tiles_per_group / r / v, ceil16(extent));
      if (c == 0) continue;
      out.push_back(plan::ProductGrid{static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c), v});
    }
  }
  return out;
}

}  // namespace

std::vector<plan::OperatorPlan> product_variants(plan::OperatorPlan plan, std::span<const tensor::TensorType> operands,
                                                 const compile::config::PipelineConfig& config) {
  const auto* dispatch = plan.dispatch.get_if<plan::dispatch::Attention>();
  if (!dispatch) return {std::move(plan)};
  const auto& scales = config.attention_fp8_scales;
  const bool scaled = scales[0] || scales[1];
  const auto products = config.attention_products;
  // Scales apply only to materialized plans, and since a scaled product must have a grid, shared
  // rows are refused below too.
  if (scaled && !dispatch->materialized) return {};
  for (const auto& s : scales) {
    if (s && (*s < -16 || *s > 15)) return {};
  }
  if (scaled && products == AttentionProducts::SharedRows) return {};
  if (!dispatch->materialized) {
    if (products == AttentionProducts::Automatic || products == AttentionProducts::SharedRows) return {std::move(plan)};
    return {};
  }
  if (products == AttentionProducts::SharedRows) return {std::move(plan)};
  if (operands.size() != 3 || operands[0].shape.rank() != 3 || operands[1].shape.rank() != 3 ||
      operands[2].shape.rank() != 3) {
    return {};
  }

  const std::uint32_t group_count = operands[0].shape.dims[0];
  // Zero groups would divide by zero in the next step.
  if (group_count == 0 || group_count > 0xffff) return {};
  const std::uint32_t tiles_per_group = config.tile_count / group_count;
  const std::uint32_t query_rows = operands[0].shape.dims[1];
  const std::uint32_t key_rows = operands[1].shape.dims[1];
  const std::uint32_t value_width = operands[2].shape.dims[2];
  static constexpr std::array<std::uint16_t, 1> kQueryKeyInner{1};
  static constexpr std::array<std::uint16_t, 8> kProbabilityValueInner{1, 2, 3, 4, 5, 6, 7, 8};
  const auto qk = grids(tiles_per_group, query_rows, key_rows, key_rows, kQueryKeyInner);
  auto pv = grids(tiles_per_group, query_rows, key_rows, value_width, kProbabilityValueInner);

  // A probability-value grid needs something in its last inner part.
  const std::uint32_t block = scales[1] ? 32 : 16;
  const std::uint32_t key_blocks = key_rows / block + (key_rows % block != 0 ? 1 : 0);
  // Drops grids whose last inner part would be empty. 80 key rows in blocks of 16 make 5 blocks:
  // inner 3 takes 2 per part and leaves 1 for the last, while inner 4 uses them up in three parts.
  std::erase_if(pv, [&](const Grid& g) {
    const std::uint32_t per_part = key_blocks / g->inner + (key_blocks % g->inner != 0 ? 1 : 0);
    return !(std::uint32_t{g->inner - 1u} * per_part < key_blocks);
  });

  // An empty entry stands for shared rows, so it is added only after the filter above, which
  // dereferences every grid.
  std::vector<Grid> qk_list, pv_list;
  const bool automatic = products == AttentionProducts::Automatic;
  if (automatic || products == AttentionProducts::QkOnly || products == AttentionProducts::Independent) {
    qk_list = qk;
  }
  if (automatic || products == AttentionProducts::PvOnly) qk_list.push_back(std::nullopt);
  if (automatic || products == AttentionProducts::PvOnly || products == AttentionProducts::Independent) {
    pv_list = pv;
  }
  if (automatic || products == AttentionProducts::QkOnly) pv_list.push_back(std::nullopt);
  // Under `QkOnly` a scaled probability-value product loses its sole entry here, so no variant
  // results.
  if (scales[0]) std::erase(qk_list, Grid());
  if (scales[1]) std::erase(pv_list, Grid());

  std::vector<plan::OperatorPlan> out;
  for (const auto& q : qk_list) {
    for (const auto& p : pv_list) {
      plan::OperatorPlan variant = plan;
      auto* d = variant.dispatch.get_if<plan::dispatch::Attention>();
      d->query_key = q;
      d->probability_value = p;
      // Either way of reaching the grids may be the cheaper: the prepare
      // spreads a repack the grid would hold on fewer tiles, or it is a
      // second move and repack of what the grid spreads as widely. Keys of
      // one block are prepared whole on one part per group and width block,
      // a repack too small to be worth a second way.
      const bool direct = key_rows > kKeyBlock && (q || (p && !scales[1]));
      // Stored as a copy because the same object is then flagged and moved in as the direct
      // variant.
      out.push_back(variant);
      if (!direct) continue;
      variant.dispatch.get_if<plan::dispatch::Attention>()->direct_operands = true;
      out.push_back(std::move(variant));
    }
  }
  return out;
}

}  // namespace zaz_ozazoda::planner::candidates::attention
