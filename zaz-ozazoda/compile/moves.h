#pragma once
// Joining the moves of several neighbouring recipes. A move is what a
// recipe changes against a common base; two moves that change no choice in
// common are joined into one recipe that makes both.
#include <optional>

#include "zaz-ozazoda/planner/recipe.h"

namespace zaz_ozazoda::compile::moves {

using planner::recipe::Recipe;

// `joined` with the move of `moved` against `base` made as well: every
// choice in which `moved` differs from `base` takes `moved`'s value (a map
// entry or set element added, changed or removed; a whole field for the
// group list, the cast-storage policy and the legacy scalars). Nothing when
// the two moves change a choice in common, or when `moved` makes no move.
std::optional<Recipe> join(const Recipe& base, const Recipe& joined, const Recipe& moved);

}  // namespace zaz_ozazoda::compile::moves
