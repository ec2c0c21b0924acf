#pragma once
// Calibration files: the FP8 operand scale of every calibrated weight, fixed
// before compiling together with the precision of every GEMM multiplying it.
#include <expected>
#include <filesystem>
#include <vector>

#include "korvel/diagnostic/host_tensor.h"
#include "korvel/reference_fixture/error.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::reference_fixture {

// Applies the calibration at `path` to `config`: the calibrated weights as
// automatic inputs of their precision, the GEMM precisions and one F16
// parallel GEMM in place of every GEMM candidate. Gives the calibrated
// weights' precisions. After an error `config` may hold some of them.
std::expected<diagnostic::ValuePrecisions, FixtureError> configure(
    const zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::compile::config::PipelineConfig& config,
    const std::filesystem::path& path);

// Records, for every GEMM of `operations` and of the repeat bodies in them,
// the precision of its right operand; repeat arguments take the precisions of
// the inputs and sequences they stand for.
std::expected<void, FixtureError> configure_visit(const std::vector<zaz_ozazoda::graph::Operation>& operations,
                                                  const zaz_ozazoda::graph::ComputeGraph& graph,
                                                  diagnostic::ValuePrecisions& value_precisions,
                                                  diagnostic::MultiplyPrecisions& gemm_precisions);

}  // namespace korvel::reference_fixture
