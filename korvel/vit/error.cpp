/*
 * Turns whichever refusal a VitError holds into one line of text for the user, with the option
 * cases worded here and the graph builder's error passed through in its own words.
 */
#include "korvel/vit/error.h"

#include "support/overloaded.h"

namespace korvel::vit {

std::string VitError::message() const {
  return visit(support::Overloaded{
      [](const BatchZero&) { return std::string("--vit-batch must be nonzero"); },
      [](const LayersZero&) { return std::string("--vit-layers must be nonzero"); },
      [](const ImageSide& e) { return fmt::format("ViT image side must be a positive multiple of {}", e.multiple); },
      [](const TokenOverflow&) { return std::string("ViT token count overflow"); },
      [](const Graph& e) { return e.source.message(); },
  });
}

}  // namespace korvel::vit
