/*
 * Checks join, which takes a base recipe and two recipes that each differ from it by a move, and
 * returns one recipe with both moves, or nothing if they clash. The cases are written as small
 * Choices values that make turns into full recipes, so results are compared as whole recipes. One
 * loop runs the table and, where a result is expected, joins the two moves in the other order too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zaz-ozazoda/compile/moves.h"

namespace zaz_ozazoda::compile::moves {
namespace {

// A recipe built from a few kinds of choice: open boundaries (a set), owner
// rotations per operation (a map), reduction groups (a whole field) and the
// cast storage of operations (part of a policy).
struct Choices {
  std::set<std::uint32_t> boundaries;
  std::map<std::uint32_t, std::uint16_t> rotations;
  std::size_t groups = 0;
  std::map<std::uint32_t, mid::CastStorage> storage;
};

Recipe make(const Choices& c) {
  Recipe r;
  for (const std::uint32_t b : c.boundaries) r.open_boundaries.insert(graph::ValueId(b));
  for (const auto& [op, rotation] : c.rotations) {
    tensor::OwnerMap owners;
    owners.rotation = rotation;
    r.owners.operators.emplace(graph::OperationId(op), owners);
  }
  // The groups are left at their defaults, so two recipes differ here only in the number of
  // groups.
  r.reduction_groups.resize(c.groups);
  // The policy is present even when no operation has an entry, so cases with and without storage
  // differ only in its operators.
  r.cast_storage.emplace();
  for (const auto& [op, storage] : c.storage) r.cast_storage->operators.emplace(graph::OperationId(op), storage);
  return r;
}

TEST(JoinMoves, MovesOfDifferentChoicesJoinAndMovesOfTheSameChoiceClash) {
  using enum mid::CastStorage;
  const Choices base{{1}, {{5, 0}}, 0, {}};
  struct Case {
    const char* name;
    Choices joined;
    Choices moved;
    std::optional<Choices> expected;
  };
  // Each case gives the two moved recipes and then the expected join, with nullopt for a clash.
  // Every recipe is written out in full, so a choice counts as moved only where it differs from
  // base.
  const Case cases[] = {
      {"two added boundaries", {{1, 2}, {{5, 0}}, 0, {}}, {{1, 3}, {{5, 0}}, 0, {}}, Choices{{1, 2, 3}, {{5, 0}}, 0, {}}},
      {"a removed boundary beside an added one", {{1, 2}, {{5, 0}}, 0, {}}, {{}, {{5, 0}}, 0, {}},
       Choices{{2}, {{5, 0}}, 0, {}}},
      {"the same boundary added twice", {{1, 2}, {{5, 0}}, 0, {}}, {{1, 2}, {{5, 0}}, 0, {}}, std::nullopt},
      {"a boundary removed by one, kept by the other", {{}, {{5, 0}}, 0, {}}, {{1, 3}, {{5, 0}}, 0, {}},
       Choices{{3}, {{5, 0}}, 0, {}}},
      {"an owner added beside a changed one", {{1}, {{5, 7}}, 0, {}}, {{1}, {{5, 0}, {6, 3}}, 0, {}},
       Choices{{1}, {{5, 7}, {6, 3}}, 0, {}}},
      {"one owner changed by both", {{1}, {{5, 7}}, 0, {}}, {{1}, {{5, 8}}, 0, {}}, std::nullopt},
      {"an owner removed", {{1, 2}, {{5, 0}}, 0, {}}, {{1}, {}, 0, {}}, Choices{{1, 2}, {}, 0, {}}},
      {"the groups changed by one", {{1, 2}, {{5, 0}}, 0, {}}, {{1}, {{5, 0}}, 2, {}}, Choices{{1, 2}, {{5, 0}}, 2, {}}},
      {"the groups changed by both", {{1}, {{5, 0}}, 1, {}}, {{1}, {{5, 0}}, 2, {}}, std::nullopt},
      {"cast storage of different operations", {{1}, {{5, 0}}, 0, {{3, ReuseIfSmaller}}},
       {{1}, {{5, 0}}, 0, {{4, ReuseIfSmaller}}}, Choices{{1}, {{5, 0}}, 0, {{3, ReuseIfSmaller}, {4, ReuseIfSmaller}}}},
      {"cast storage of one operation", {{1}, {{5, 0}}, 0, {{3, ReuseIfSmaller}}}, {{1}, {{5, 0}}, 0, {{3, Separate}}},
       std::nullopt},
      {"no move at all", {{1, 2}, {{5, 0}}, 0, {}}, base, std::nullopt},
  };
  for (const Case& c : cases) {
    // In the second case one move adds boundary 2 to {1} and the other removes 1, so the join has
    // just {2}.
    const auto joined = join(make(base), make(c.joined), make(c.moved));
    if (!c.expected) {
      // A move that changes nothing also ends here: the last case expects no join, not the other
      // move alone.
      EXPECT_EQ(joined, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(joined.has_value()) << c.name;
    EXPECT_EQ(*joined, make(*c.expected)) << c.name;
    // Joining is symmetric in the two moves.
    EXPECT_EQ(join(make(base), make(c.moved), make(c.joined)), joined) << c.name;
  }
}

}  // namespace
}  // namespace zaz_ozazoda::compile::moves
