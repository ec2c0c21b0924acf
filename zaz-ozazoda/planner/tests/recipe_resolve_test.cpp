/*
 * Checks how a recipe's older, coarser choices are resolved into choices named by site, with a
 * small mid program supplying the sites. Two fixtures build those programs, one with several casts
 * and one with a single copy, and they record the sites in which the expected values are written.
 * A typical test sets a legacy field, calls the matching resolve method on the program, then
 * checks that the named field holds the result and the legacy field is back at its default. For
 * grouping, packing and result homes, a legacy choice beside a named one is refused, except for
 * the neutral reduction count of 1.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/mid/tests/fixture.h"
#include "zaz-ozazoda/planner/recipe.h"

namespace zaz_ozazoda::planner::recipe {
namespace {

using error::LoweringError;
using graph::OperationId;
using mid::LocalSite;
using mid::MidOperation;
using mid::MidValueId;
using mid::WorkSite;
using mid::testing::ProgramFixture;
using tensor::Precision;

const Precision kF8 = Precision::f8f143(0);

// Two FP8 casts of operation 4 and one of operation 6, each at its own site.
struct CastProgram : ProgramFixture {
  std::vector<WorkSite> sites;

  // Sites are recorded in the order the casts are emitted. With the default argument, sites[0] and
  // sites[1] belong to operation 4 and sites[2] to operation 6; with 1, operation 4 has ordinal 0
  // and nothing more.
  explicit CastProgram(std::size_t casts_of_4 = 2) {
    std::vector<std::pair<std::uint32_t, std::string>> casts;
    for (std::size_t i = 0; i < casts_of_4; ++i) casts.emplace_back(4, "cast" + std::to_string(i));
    casts.emplace_back(6, "cast");
    for (const auto& [source, role] : casts) {
      const MidValueId in = input({64, 64});
      const MidValueId out = value({64, 64}, {.precision = kF8});
      MidOperation op = mid::testing::cast(in, out, Precision::f16(), kF8);
      op.source = OperationId(source);
      op.site = LocalSite::from(role);
      // This repeats the source and role just given to the operation, so the recorded site equals
      // the name found by resolving against the program. If the two differed, the expected sets
      // would name sites that no cast has.
      sites.push_back(WorkSite{OperationId(source), LocalSite::from(role)});
      program.operations.push_back(std::move(op));
      program.yields.push_back(out);
    }
  }
};

TEST(RecipeResolveCasts, LegacyPairsNameCastsByOrdinal) {
  CastProgram f;
  Recipe recipe;
  // An ordinal counts the casts of one operation from 0, not those of the whole program. So {4, 1}
  // is the second cast of operation 4, sites[1], and {6, 0} is the first of operation 6, sites[2].
  recipe.legacy_cast_sites = {{OperationId(4), 1}, {OperationId(6), 0}};
  const std::set<WorkSite> available(f.sites.begin(), f.sites.end());
  ASSERT_TRUE(recipe.resolve_cast_choices(f.program, available).has_value());
  EXPECT_EQ(recipe.cast_before_copies, (std::set<WorkSite>{f.sites[1], f.sites[2]}));
  EXPECT_TRUE(recipe.legacy_cast_sites.empty());
  EXPECT_FALSE(recipe.has_legacy_choices());
}

TEST(RecipeResolveCasts, Failures) {
  struct Case {
    const char* name;
    std::size_t casts_of_4;
    std::set<LegacyCastSite> legacy;
    std::set<WorkSite> chosen;
    bool offer_all;
    const char* message;
  };
  // Operation 9 does not occur in the program, so this site can never be among the available ones.
  const WorkSite missing{OperationId(9), LocalSite::from("cast")};
  const Case cases[] = {
      {"ordinal past the operation's casts", 1, {{OperationId(4), 1}}, {}, true,
       "legacy cast choice has no constructed site: operation Some(OperationId(4)), ordinal 1"},
      {"cast without a source", 1, {{std::nullopt, 0}}, {}, true,
       "legacy cast choice has no constructed site: operation None, ordinal 0"},
      {"chosen site not offered", 1, {}, {missing}, true, nullptr},
  };
  // Each case offers the sites of all casts in its program, so a failure comes from the choice
  // itself and not from a narrowed offer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CastProgram f(c.casts_of_4);
    Recipe recipe;
    recipe.legacy_cast_sites = c.legacy;
    recipe.cast_before_copies = c.chosen;
    const std::set<WorkSite> available(f.sites.begin(), f.sites.end());
    const auto resolved = recipe.resolve_cast_choices(f.program, available);
    ASSERT_FALSE(resolved.has_value());
    // A null message marks the case whose error is compared as a structured value, which also
    // checks that the error carries the offending site.
    if (c.message != nullptr) {
      EXPECT_EQ(resolved.error().message(), c.message);
    } else {
      EXPECT_EQ(resolved.error(), LoweringError(LoweringError::UnavailableCastChoice{missing}));
    }
  }
}

// An early cast names a whole operation, so it expands to each available site with that source:
// operation 4 gives sites[0] and sites[1], while the cast of operation 6 stays unchosen.
TEST(RecipeResolveCasts, EarlyCastsBecomeTheOperationsAvailableSites) {
  CastProgram f;
  Recipe recipe;
  recipe.early_casts = {OperationId(4), OperationId(8)};  // 8 has no site: adds nothing
  const std::set<WorkSite> available(f.sites.begin(), f.sites.end());
  ASSERT_TRUE(recipe.resolve_cast_choices(f.program, available).has_value());
  EXPECT_EQ(recipe.cast_before_copies, (std::set<WorkSite>{f.sites[0], f.sites[1]}));
  EXPECT_TRUE(recipe.early_casts.empty());
}

TEST(RecipeResolveGrouping, GlobalCountBesideNamedGroups) {
  ProgramFixture f;
  Recipe recipe;
  recipe.reduction_groups = {mid::ReductionGroup{{WorkSite{OperationId(1), LocalSite::from("sum")}}}};
  recipe.legacy_parallel_reductions = 1;
  // A count of 1 asks for nothing, so named groups may stand beside it.
  Recipe lone = recipe;
  // Resolving modifies the recipe it is called on, so this step works on a copy and leaves the
  // original for the refused case below.
  EXPECT_TRUE(lone.resolve_legacy_grouping(f.program, false).has_value());
  EXPECT_EQ(lone.legacy_parallel_reductions, 0u);

  recipe.legacy_parallel_reductions = 2;
  const auto mixed = recipe.resolve_legacy_grouping(f.program, false);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message(), "invalid mid program: recipe mixes global and named reduction grouping");
  // The count is reset even though the call failed, so a caller cannot find the rejected request
  // in the recipe afterwards.
  EXPECT_EQ(recipe.legacy_parallel_reductions, 0u);
}

// With no legacy field set, the three resolvers must leave both the recipe and the program equal
// to the copies taken beforehand, which rules out side effects such as filling in defaults.
TEST(RecipeResolveGrouping, NothingToResolveChangesNothing) {
  ProgramFixture f;
  const MidValueId in = f.input({64, 64});
  f.program.yields = {in};
  const mid::MidProgram before = f.program;
  Recipe recipe;
  const Recipe copy = recipe;
  EXPECT_TRUE(recipe.resolve_result_homes(f.program).has_value());
  EXPECT_TRUE(recipe.resolve_packing_choices(f.program).has_value());
  EXPECT_TRUE(recipe.resolve_legacy_grouping(f.program, false).has_value());
  EXPECT_EQ(recipe, copy);
  EXPECT_EQ(f.program, before);
}

// in -(copy at operation 2)-> out, F16 split over 4 tiles, row-major into
// 64-by-16 blocks (a destination panels can be packed for).
struct CopyProgram : ProgramFixture {
  MidValueId in, out;
  // Default member initializers run before the constructor body, so site.local is ready when the
  // body names the copy operation with it.
  WorkSite site{OperationId(2), LocalSite::from("copy")};

  explicit CopyProgram(tensor::OwnerMap owners = {}) : ProgramFixture(64) {
    in = input({256, 64}, {.tiles = 4});
    out = value({256, 64}, {.tiles = 4,
                            .order = tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16)),
                            .owners = std::move(owners)});
    program.operations = {mid::testing::operation(mid::MidOperationKind::Copy{}, {in}, {out}, 2, site.local)};
    program.yields = {out};
  }
};

// One global row count becomes an entry for the copy's own site. A count of 32 beside an entry of
// 64 for the same site is refused rather than letting one of them win.
TEST(RecipeResolvePacking, LegacyRowsBecomePerCopyChoices) {
  CopyProgram f;
  Recipe recipe;
  recipe.legacy_packing_rows = 32;
  ASSERT_TRUE(recipe.resolve_packing_choices(f.program).has_value());
  EXPECT_FALSE(recipe.legacy_packing_rows.has_value());
  ASSERT_TRUE(recipe.packing.contains(f.site));
  EXPECT_EQ(recipe.packing.at(f.site).rows, 32);

  Recipe mixed;
  mixed.legacy_packing_rows = 32;
  mixed.packing = {{f.site, mid::PanelPacking{64, {}}}};
  const auto refused = mixed.resolve_packing_choices(f.program);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid mid program: recipe mixes global and scoped packing choices");
}

TEST(RecipeResolvePacking, OwnersThatCannotHoldThePanelsDropAllPacking) {
  // An embedding of one tile cannot host a layout over several owners.
  CopyProgram f(tensor::OwnerMap::with_embedding({0}));
  Recipe recipe;
  recipe.legacy_packing_rows = 32;
  // Packing that cannot be hosted is not an error: the call succeeds, no entry is added for the
  // copy, and the legacy count is still used up.
  ASSERT_TRUE(recipe.resolve_packing_choices(f.program).has_value());
  EXPECT_TRUE(recipe.packing.empty());
  EXPECT_FALSE(recipe.legacy_packing_rows.has_value());
}

TEST(RecipeResolveHomes, LegacyBasesBecomeExplicitHomes) {
  // The result starts with rotation 3 and no embedding of its own, so the resolved home has to
  // combine this rotation with the legacy base.
  CopyProgram f(tensor::OwnerMap(3, nullptr));
  const mid::ResultSite result{f.site, 0};
  Recipe recipe;
  recipe.legacy_result_bases = {{result, tensor::OwnerMap::with_embedding({4, 5, 6, 7}, 2)}};
  ASSERT_TRUE(recipe.resolve_result_homes(f.program).has_value());
  EXPECT_TRUE(recipe.legacy_result_bases.empty());
  ASSERT_TRUE(recipe.owners.results.contains(result));
  // Rotation 2 plus the result's own 3, within a domain of four tiles.
  EXPECT_EQ(recipe.owners.results.at(result).rotation, 1);

  Recipe both;
  // Both maps hold the same default home for the same result, so the refusal is about the two
  // forms being present together and not about their values conflicting.
  both.legacy_result_bases = {{result, tensor::OwnerMap{}}};
  both.owners.results = {{result, tensor::OwnerMap{}}};
  const auto mixed = both.resolve_result_homes(f.program);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message(), "invalid mid program: recipe mixes legacy and explicit result homes");

  Recipe elsewhere;
  // The program has just the copy of operation 2, so a home for a result of operation 7 has
  // nothing to attach to.
  elsewhere.legacy_result_bases = {{mid::ResultSite{{OperationId(7), LocalSite::from("x")}, 0}, tensor::OwnerMap{}}};
  const auto unavailable = elsewhere.resolve_result_homes(f.program);
  ASSERT_FALSE(unavailable.has_value());
  // Only the start is compared, because the text of the site follows it.
  EXPECT_TRUE(unavailable.error().message().starts_with("invalid mid program: legacy result home is unavailable at "));
}

}  // namespace
}  // namespace zaz_ozazoda::planner::recipe
