/*
 * Gives fixture errors their text, their equality and their link to an underlying error. A context
 * wraps another error on the heap, so errors form a chain that is read by taking the message of
 * one link and then following its cause. Each message covers its own link only, and whoever prints
 * the failure joins them.
 */
#include "korvel/reference_fixture/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/overloaded.h"

namespace korvel::reference_fixture {

// Compares the wrapped errors by content, so two chains built separately are equal when each link
// matches.
bool FixtureError::Context::operator==(const Context& o) const {
  if (text != o.text) return false;
  // With at least one pointer null, comparing the pointers is true only when both are null, and
  // nothing null is dereferenced below.
  if (!inner || !o.inner) return inner == o.inner;
  return *inner == *o.inner;
}

FixtureError FixtureError::context(std::string text, FixtureError inner) {
  return Context{std::move(text), std::make_shared<const FixtureError>(std::move(inner))};
}

// There is no catch-all lambda, so a new alternative needs its own entry here. A context returns
// just its text; the wrapped error's message comes through cause().
std::string FixtureError::message() const {
  return visit(support::Overloaded{
      [](const Io& e) { return e.source.message(); },
      [](const Json& e) { return e.source.message(); },
      [](const NoCases&) { return std::string("fixture has no cases"); },
      [](const CaseCount& e) {
        return fmt::format("fixture has {} cases; set --reference-inferences accordingly", e.cases);
      },
      [](const Shape& e) { return fmt::format("fixture shape {}, expected {}", e.found, e.expected); },
      [](const NoFile&) { return std::string("fixture tensor has no file"); },
      [](const SizeOverflow&) { return std::string("fixture tensor size overflow"); },
      [](const WrongLength& e) { return fmt::format("wrong tensor length: {}", e.path); },
      [](const Nonfinite& e) { return fmt::format("nonfinite fixture: {}", e.path); },
      [](const OneOutput&) { return std::string("fixture requires one graph output"); },
      [](const MissingOutput&) { return std::string("missing graph output"); },
      [](const NoOutputMetadata&) { return std::string("fixture requires output.0 storage metadata"); },
      [](const CasesFailed& e) { return fmt::format("fixture cases failed cosine >0.99: {}", e.cases); },
      [](const CalibrationFlags&) {
        return std::string("hardware calibration requires shared operand scales and FP16 embedding");
      },
      [](const NotNearest&) {
        return std::string(
            "use nearest calibration with original fixture parameters; reconstructed weights require a separate "
            "fixture");
      },
      [](const UnnamedParameter&) { return std::string("calibration expects named ViT parameters"); },
      [](const MissingScale& e) { return fmt::format("missing scale for {}", e.key); },
      [](const DifferentScales& e) { return fmt::format("different operand scales for {}", e.key); },
      [](const ScaleRange& e) { return fmt::format("GEMM product scale out of range for {}", e.key); },
      [](const UncalibratedGemm& e) {
        return fmt::format("GEMM OperationId({}) has no calibrated weight", e.operation.value);
      },
      [](const MixedScales&) { return std::string("calibrated scales vary within a repeated parameter sequence"); },
      [](const Context& e) { return e.text; },
  });
}

// Io and Json have no cause, as their message is already that of their source. The pointer is not
// owning and stays valid only while this error or a copy sharing `inner` exists.
const FixtureError* FixtureError::cause() const {
  const auto* c = get<Context>();
  return c ? c->inner.get() : nullptr;
}

}  // namespace korvel::reference_fixture
