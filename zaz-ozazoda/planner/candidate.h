#pragma once
// A built recipe: the candidate program that planning, the rewrites and the
// estimates produced for one set of choices. Candidate building fills in the
// rest of what the local search reads from it.
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::planner::candidate {

struct Candidate {
  mid::MidProgram program;  // built, rewritten and estimated

  bool operator==(const Candidate&) const = default;
};

}  // namespace zaz_ozazoda::planner::candidate
