#include "korvel/run/check_error.h"

#include <fmt/format.h>

#include "support/overloaded.h"

namespace korvel::run {

std::string CheckError::message() const {
  return visit(support::Overloaded{
      [](const NoOutputStorage&) -> std::string { return "package has no logical output storage map"; },
      [](const NoReferenceOutput&) -> std::string { return "host reference has no graph output"; },
      [](const GemmNoOutputStorage&) -> std::string { return "GEMM package has no logical output storage map"; },
      [](const GemmShape& e) {
        return fmt::format("GEMM smoke tensor {} has too few axes or an empty axis for its pattern", e.name);
      },
  });
}

}  // namespace korvel::run
