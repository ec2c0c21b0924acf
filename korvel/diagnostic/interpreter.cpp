/*
 * Evaluates a compute graph on the host in float arithmetic, giving reference tensors that carry
 * the rounding of chosen storage precisions. Control enters at evaluate_operations, which walks a
 * list of operations, hands each to the kernel for its kind and stores the results in the value
 * map that later operations read. A repeat calls evaluate_operations again on its body with a map
 * of its own for each iteration. Matrix products, including those inside attention, go through
 * host_sgemm, which loads the BLAS library on first need and shares that one handle across the
 * process. Kernels report unsuitable shapes as DiagnosticError, while a missing operand or a
 * tensor shorter than its shape breaks an invariant.
 */
#include "korvel/diagnostic/interpreter.h"

#include <cblas.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>
#include <type_traits>
#include <variant>

#include "korvel/diagnostic/blas_threads.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace korvel::diagnostic {

using zaz_ozazoda::graph::Operation;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorShape;
namespace graph = zaz_ozazoda::graph;

// Picks how many BLAS threads to ask for, or nullopt when either environment variable is present,
// so that the user's setting stands. The caller passes in what it found in the environment, so the
// choice depends on the arguments alone.
std::optional<int> blas_thread_choice(bool openblas_variable_present, bool omp_variable_present,
                                      unsigned hardware_threads, std::optional<std::uint64_t> spare_address_space) {
  if (openblas_variable_present || omp_variable_present) return std::nullopt;
  // The lower bound also covers a hardware count of 0, which the standard library returns when it
  // cannot tell.
  std::uint64_t threads = std::clamp(hardware_threads, 1u, 4u);
  // Half of the spare address space is divided among the threads' buffers. With 8 hardware threads
  // the cap is 4, and room for 6 buffers then gives 6 / 2 = 3 threads. The result never falls
  // below 1, so open_blas has to check separately that even one buffer fits.
  if (spare_address_space)
    threads = std::clamp<std::uint64_t>(*spare_address_space / 2 / kBlasThreadAddressSpace, 1, threads);
  return static_cast<int>(threads);
}

namespace {

using Dims = std::vector<std::uint32_t>;
using Produced = std::vector<HostTensor>;
using Result = std::expected<Produced, DiagnosticError>;

// Counts the processors this process may run on, which under a restricted affinity mask is fewer
// than the machine has. When the mask cannot be read, for instance because the machine has more
// processors than cpu_set_t holds, the machine-wide count is used, and that may be 0.
unsigned available_hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

using Sgemm = decltype(&cblas_sgemm);
using SetThreads = void (*)(int);

// The two library entry points that the host products need. open_blas returns this only with both
// pointers set, and it never closes the library, so they stay valid for the life of the process.
struct Blas {
  Sgemm sgemm = nullptr;
  SetThreads set_threads = nullptr;
};

// The library is opened on the first product, not with the program: it
// starts its worker threads when it loads and each takes a large work
// buffer, so the count must be chosen first, and a run that never multiplies
// on the host pays nothing. A user's own choice of count is left alone.
std::expected<Blas, DiagnosticError> open_blas() {
  const auto spare = support::memory::spare_address_space();
  // The library spins retrying an allocation that fails instead of
  // failing, so even one thread's buffer must take at most half of what is
  // left, as the threads' count already ensures for more than one.
  if (spare && *spare / 2 < kBlasThreadAddressSpace)
    return std::unexpected(DiagnosticError::BlasBuffer{*spare, kBlasThreadAddressSpace});
  const auto choice = blas_thread_choice(std::getenv("OPENBLAS_NUM_THREADS") != nullptr,
                                         std::getenv("OMP_NUM_THREADS") != nullptr, available_hardware_threads(),
                                         spare);
  // The library reads its count from the environment as it loads.
  if (choice) ::setenv("OPENBLAS_NUM_THREADS", std::to_string(*choice).c_str(), 1);
  void* handle = ::dlopen(KORVEL_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // A choice exists only if the variable was absent beforehand, so removing it restores the
  // environment that child processes and later readers see.
  if (choice) ::unsetenv("OPENBLAS_NUM_THREADS");
  const auto failed = [] {
    // dlerror clears its message as it returns it, so it is read once and kept. It may also return
    // null, from which no string can be built.
    const char* why = ::dlerror();
    return std::unexpected(DiagnosticError::BlasLibrary{KORVEL_BLAS_LIBRARY, why ? why : "unknown failure"});
  };
  if (handle == nullptr) return failed();
  Blas blas{reinterpret_cast<Sgemm>(::dlsym(handle, "cblas_sgemm")),
            reinterpret_cast<SetThreads>(::dlsym(handle, "openblas_set_num_threads"))};
  if (blas.sgemm == nullptr || blas.set_threads == nullptr) return failed();
  if (choice) {
    // Already loaded by someone else, the library kept its own count.
    blas.set_threads(*choice);
    KORVEL_EVENT(Info, "mirradine_test::diagnostic", "configured host reference BLAS",
                 support::log::Field("threads", static_cast<std::int32_t>(*choice)));
  }
  return blas;
}

// Opened once per process.
const std::expected<Blas, DiagnosticError>& blas() {
  // Initialization of a local static runs once even when several threads arrive together. A
  // failure is kept as well: later products get the same error and the load is not tried again.
  static const std::expected<Blas, DiagnosticError> opened = open_blas();
  return opened;
}

// Multiplies in 64 bits because the element count of 32-bit extents can exceed 32 bits. An empty
// list gives 1, the count of a scalar or of a product without batch axes, and a zero extent gives
// 0.
std::uint64_t product(std::span<const std::uint32_t> dims) {
  std::uint64_t n = 1;
  for (const auto d : dims) n *= d;
  return n;
}

// Gives a reference into the map without copying. An absent id means that the operations are out
// of order or an input was not supplied, so it is an invariant and not a reportable error.
const HostTensor& operand(const ValueMap& values, graph::ValueId id) {
  const auto it = values.find(id);
  KORVEL_INVARIANT(it != values.end(), "operand ValueId({}) has no host tensor", id.value);
  return it->second;
}

const HostTensor& input(const ValueMap& values, const Operation& op, std::size_t position) {
  KORVEL_INVARIANT(position < op.inputs.size(), "operation {} lacks input {}", op.id.value, position);
  return operand(values, op.inputs[position]);
}

HostTensor rounded_copy(const HostTensor& tensor, Precision precision) {
  HostTensor copy = tensor;
  for (auto& v : copy.values) v = round_to_precision(v, precision);
  return copy;
}

// Multiplies matrices held in the last two axes and broadcasts the axes before them. Left
// [2,1,3,4] times right [5,4,6] has batch shapes [2,1] and [5], which broadcast to [2,5], so the
// result is [2,5,3,6] from ten separate products.
Result gemm(const Operation& op, const graph::GemmOptions& options, const ValueMap& values,
            const MultiplyPrecisions& multiply_precisions) {
  const HostTensor* left = &input(values, op, 0);
  const HostTensor* right = &input(values, op, 1);
  HostTensor left_copy;
  HostTensor right_copy;
  // Only operations listed here have their operands rounded before multiplying. The rounding is
  // done on copies because other operations read the same tensors from the map and must see them
  // unchanged.
  if (const auto it = multiply_precisions.find(op.id); it != multiply_precisions.end()) {
    left_copy = rounded_copy(*left, it->second);
    right_copy = rounded_copy(*right, it->second);
    left = &left_copy;
    right = &right_copy;
  }
  const Dims& l = left->shape.dims;
  const Dims& r = right->shape.dims;
  if (l.size() < 2 || r.size() < 2) return std::unexpected(DiagnosticError::GemmRank{});
  const std::uint32_t l_rows = l[l.size() - 2];
  const std::uint32_t l_cols = l[l.size() - 1];
  const std::uint32_t r_rows = r[r.size() - 2];
  const std::uint32_t r_cols = r[r.size() - 1];
  // The rows, columns and inner extents are those after transposition, while l_rows to r_cols keep
  // describing the matrices as stored.
  const std::uint32_t m = options.transpose_left ? l_cols : l_rows;
  const std::uint32_t k_left = options.transpose_left ? l_rows : l_cols;
  const std::uint32_t n = options.transpose_right ? r_rows : r_cols;
  const std::uint32_t k_right = options.transpose_right ? r_cols : r_rows;
  if (k_left != k_right) return std::unexpected(DiagnosticError::GemmInnerDimensions{});

  const std::span<const std::uint32_t> l_batch(l.data(), l.size() - 2);
  const std::span<const std::uint32_t> r_batch(r.data(), r.size() - 2);
  auto batch = broadcast_shape(l_batch, r_batch);
  if (!batch) return std::unexpected(std::move(batch.error()));
  const std::uint64_t count = product(*batch);
  const std::uint64_t l_block = std::uint64_t{l_rows} * l_cols;
  const std::uint64_t r_block = std::uint64_t{r_rows} * r_cols;
  const std::uint64_t out_block = std::uint64_t{m} * n;

  HostTensor out;
  out.shape.dims = *batch;
  out.shape.dims.push_back(m);
  out.shape.dims.push_back(n);
  out.values.assign(count * out_block, 0.0f);
  for (std::uint64_t b = 0; b < count; ++b) {
    const Dims coordinates = decode_index(b, *batch);
    // On batch axes alone broadcast_offset yields a matrix number, which the block size turns into
    // an element offset. For batch coordinates (1,3), left batch [2,1] gives matrix 1 and right
    // batch [5] gives matrix 3.
    const std::uint64_t l_start = broadcast_offset(coordinates, l_batch) * l_block;
    const std::uint64_t r_start = broadcast_offset(coordinates, r_batch) * r_block;
    KORVEL_INVARIANT(l_start + l_block <= left->values.size() && r_start + r_block <= right->values.size(),
                     "GEMM operands of operation {} hold fewer elements than their shapes", op.id.value);
    // The leading dimensions are the stored column counts whether or not an operand is transposed,
    // since the storage is row-major.
    auto status = host_sgemm(std::span(left->values).subspan(l_start, l_block),
                             std::span(right->values).subspan(r_start, r_block),
                             std::span(out.values).subspan(b * out_block, out_block), m, n, k_left, l_cols, r_cols,
                             options.transpose_left, options.transpose_right);
    if (!status) return std::unexpected(std::move(status.error()));
  }
  Produced produced;
  produced.push_back(std::move(out));
  return produced;
}

// The tanh approximation of GELU. Float arithmetic is not associative, so regrouping these factors
// can change the last bits of the reference.
float gelu(float x) {
  return (std::tanh((x + (x * (x * x)) * 0.044715f) * 0.7978846f) + 1.0f) * (0.5f * x);
}

// Normalizes each run along the last axis to zero mean and unit variance, then applies scale and
// bias per position. The variance divides by the width, not by the width less one: row [1,3] has
// mean 2, squares 2 and variance 1, giving about [-1,1] before scale and bias.
Result layer_norm(const Operation& op, const ValueMap& values) {
  const HostTensor& x = input(values, op, 0);
  const HostTensor& scale = input(values, op, 1);
  const HostTensor& bias = input(values, op, 2);
  const std::size_t width = x.shape.dims.empty() ? 1 : x.shape.dims.back();
  HostTensor out{x.shape, std::vector<float>(x.values.size(), 0.0f)};
  // With a width of 0 the row loop below would never advance and so never end.
  if (width == 0) return Produced{std::move(out)};
  KORVEL_INVARIANT(scale.values.size() >= width && bias.values.size() >= width,
                   "layer norm {} scale or bias is shorter than a row", op.id.value);
  const float w = static_cast<float>(width);
  for (std::size_t row = 0; row + width <= x.values.size(); row += width) {
    const float* in = x.values.data() + row;
    // Negative zero is the exact identity of float addition. Starting from +0.0f would turn a sum
    // of negative zeros into positive zero.
    float sum = -0.0f;
    for (std::size_t j = 0; j < width; ++j) sum += in[j];
    const float mean = sum / w;
    float squares = -0.0f;
    for (std::size_t j = 0; j < width; ++j) {
      const float d = in[j] - mean;
      squares += d * d;
    }
    const float variance = squares / w;
    // The small term keeps a row of equal values, whose variance is zero, from dividing by zero.
    const float inv = 1.0f / std::sqrt(variance + 1e-6f);
    for (std::size_t j = 0; j < width; ++j) {
      out.values[row + j] = ((inv * (in[j] - mean)) * scale.values[j]) + bias.values[j];
    }
  }
  return Produced{std::move(out)};
}

// Adds two tensors under broadcasting, finding each operand's element from the output coordinates,
// so an axis of extent 1 is read again for each position along it.
Result add(const Operation& op, const ValueMap& values) {
  const HostTensor& a = input(values, op, 0);
  const HostTensor& b = input(values, op, 1);
  auto shape = broadcast_shape(a.shape.dims, b.shape.dims);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const std::uint64_t count = product(*shape);
  HostTensor out{TensorShape{*shape}, std::vector<float>(count, 0.0f)};
  // The coordinates advance as an odometer: the same as decoding every index.
  Dims coordinates(shape->size(), 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t ai = broadcast_offset(coordinates, a.shape.dims);
    const std::uint64_t bi = broadcast_offset(coordinates, b.shape.dims);
    KORVEL_INVARIANT(ai < a.values.size() && bi < b.values.size(), "addition {} operand is shorter than its shape",
                     op.id.value);
    out.values[i] = a.values[ai] + b.values[bi];
    // The last axis moves fastest, and an axis that reaches its extent returns to 0 and carries to
    // the one before. In shape [2,3], (0,2) becomes (1,0).
    for (std::size_t axis = coordinates.size(); axis-- > 0;) {
      if (++coordinates[axis] < (*shape)[axis]) break;
      coordinates[axis] = 0;
    }
  }
  return Produced{std::move(out)};
}

// The inverse of decode_index for coordinates within the extents: (1,2) in [2,3] is 1 * 3 + 2 = 5.
// There must be at least as many coordinates as extents.
std::uint64_t row_major_offset(std::span<const std::uint32_t> coordinates, std::span<const std::uint32_t> extents) {
  std::uint64_t offset = 0;
  for (std::size_t j = 0; j < extents.size(); ++j) offset = offset * extents[j] + coordinates[j];
  return offset;
}

// Moves a factor of one axis's extent into another axis, or back when reversed, by computing where
// each source element lands. Values are moved and not changed.
Result view(const Operation& op, const zaz_ozazoda::tensor::AxisFactorView& v, const ValueMap& values) {
  const HostTensor& x = input(values, op, 0);
  const auto out_shape = v.output_shape(x.shape);
  if (!out_shape) return std::unexpected(DiagnosticError::InvalidView{});
  HostTensor out{*out_shape, std::vector<float>(x.values.size(), 0.0f)};
  for (std::uint64_t s = 0; s < x.values.size(); ++s) {
    Dims c = decode_index(s, x.shape.dims);
    if (!v.reversed) {
      const std::uint32_t d = out_shape->dims[v.split_axis];
      // The quotient must be taken before the coordinate is reduced. With factor 2, split extent 6
      // becoming 3 and source (split 4, merge 1), q is 4 / 3 = 1 and the element lands at (split
      // 1, merge 1 * 2 + 1 = 3).
      const std::uint32_t q = c[v.split_axis] / d;
      c[v.split_axis] = c[v.split_axis] % d;
      c[v.merge_axis] = c[v.merge_axis] * v.factor + q;
    } else {
      // Undoes the other branch, again taking q before the division discards it. Source (split 1,
      // merge 3) with split extent 3 and factor 2 gives q = 1 and returns to (split 4, merge 1).
      const std::uint32_t q = c[v.merge_axis] % v.factor;
      c[v.merge_axis] = c[v.merge_axis] / v.factor;
      c[v.split_axis] = c[v.split_axis] + q * x.shape.dims[v.split_axis];
    }
    out.values[row_major_offset(c, out_shape->dims)] = x.values[s];
  }
  return Produced{std::move(out)};
}

Result slice(const Operation& op, const graph::AxisSlice& s, const ValueMap& values) {
  const HostTensor& x = input(values, op, 0);
  const Dims& dims = x.shape.dims;
  // The sum is widened to 64 bits so that a large start and length cannot wrap around and pass the
  // check.
  KORVEL_INVARIANT(s.axis < dims.size() && std::uint64_t{s.start} + s.length <= dims[s.axis],
                   "slice {} lies outside its operand", op.id.value);
  // Elements sharing the axes up to the sliced one are contiguous, so whole runs can be copied.
  // For [2,4,3] sliced on axis 1 from 1 with length 2, inner is 3 and block is 12, and elements 3
  // to 8 and 15 to 20 are taken.
  const std::uint64_t inner = product(std::span(dims).subspan(s.axis + 1));
  const std::uint64_t block = inner * dims[s.axis];
  HostTensor out{x.shape, {}};
  out.shape.dims[s.axis] = s.length;
  out.values.reserve(product(out.shape.dims));
  // A block of 0 would leave base in place and the loop without an end. The result then simply has
  // no values.
  if (block != 0) {
    for (std::uint64_t base = 0; base + block <= x.values.size(); base += block) {
      const auto first = x.values.begin() + static_cast<std::ptrdiff_t>(base + s.start * inner);
      out.values.insert(out.values.end(), first, first + static_cast<std::ptrdiff_t>(s.length * inner));
    }
  }
  return Produced{std::move(out)};
}

// For each batch, multiplies queries by transposed keys, turns each row of scores into softmax
// weights and multiplies those by the values. Queries are [batches, sq, d], keys [batches, sk, d]
// and values [batches, sk, dv], giving [batches, sq, dv].
Result attention(const Operation& op, const graph::AttentionOptions& options, const ValueMap& values) {
  using Rank = DiagnosticError::AttentionRank;
  const HostTensor& q = input(values, op, 0);
  const HostTensor& k = input(values, op, 1);
  const HostTensor& v = input(values, op, 2);
  if (q.shape.rank() != 3) return std::unexpected(Rank{Rank::Operand::Query});
  if (k.shape.rank() != 3) return std::unexpected(Rank{Rank::Operand::Key});
  if (v.shape.rank() != 3) return std::unexpected(Rank{Rank::Operand::Value});
  const std::uint32_t batches = q.shape.dims[0];
  const std::uint32_t sq = q.shape.dims[1];
  const std::uint32_t d = q.shape.dims[2];
  const std::uint32_t sk = k.shape.dims[1];
  const std::uint32_t dv = v.shape.dims[2];
  if (k.shape.dims[0] != batches || v.shape.dims[0] != batches || k.shape.dims[2] != d || v.shape.dims[1] != sk) {
    return std::unexpected(DiagnosticError::AttentionShapes{});
  }
  // An explicit scale arrives as the bit pattern of a float and is reinterpreted, not converted.
  // Otherwise the scale is one over the square root of the key width.
  const float scale = options.scale.kind() == graph::AttentionScale::Kind::ValueBits
                          ? std::bit_cast<float>(options.scale.bits())
                          : 1.0f / std::sqrt(static_cast<float>(d));
  const std::uint64_t q_block = std::uint64_t{sq} * d;
  const std::uint64_t k_block = std::uint64_t{sk} * d;
  const std::uint64_t v_block = std::uint64_t{sk} * dv;
  const std::uint64_t out_block = std::uint64_t{sq} * dv;
  KORVEL_INVARIANT(q.values.size() >= batches * q_block && k.values.size() >= batches * k_block &&
                       v.values.size() >= batches * v_block,
                   "attention {} operands hold fewer elements than their shapes", op.id.value);
  HostTensor out{TensorShape{{batches, sq, dv}}, std::vector<float>(batches * out_block, 0.0f)};
  // One buffer serves the batches in turn, since each score product overwrites it completely.
  std::vector<float> scores(std::uint64_t{sq} * sk, 0.0f);
  for (std::uint64_t b = 0; b < batches; ++b) {
    auto status = host_sgemm(std::span(q.values).subspan(b * q_block, q_block),
                             std::span(k.values).subspan(b * k_block, k_block), scores, sq, sk, d, d, d, false, true);
    if (!status) return std::unexpected(std::move(status.error()));
    for (std::uint64_t r = 0; r < sq; ++r) {
      float* row = scores.data() + r * sk;
      // Under a causal mask, query r sees keys 0 to r, capped at the number of keys: r = 1 with 4
      // keys sees 2.
      const std::uint64_t visible = options.causal ? std::min<std::uint64_t>(r + 1, sk) : sk;
      float maximum = -std::numeric_limits<float>::infinity();
      for (std::uint64_t j = 0; j < visible; ++j) {
        row[j] *= scale;
        if (row[j] > maximum) maximum = row[j];  // NaN never compares greater
      }
      float sum = -0.0f;
      for (std::uint64_t j = 0; j < visible; ++j) {
        // Subtracting the row's maximum leaves the quotients mathematically the same but keeps the
        // exponentials from overflowing. Scores 1000 and 999 become exp(0) = 1 and exp(-1) =
        // 0.368, hence weights 0.731 and 0.269, where exp(1000) would be infinite.
        row[j] = std::exp(row[j] - maximum);
        sum += row[j];
      }
      for (std::uint64_t j = 0; j < visible; ++j) row[j] /= sum;
      // Hidden positions still hold raw scores from the product, and the next product reads whole
      // rows, so they must be zeroed.
      for (std::uint64_t j = visible; j < sk; ++j) row[j] = 0.0f;
    }
    status = host_sgemm(scores, std::span(v.values).subspan(b * v_block, v_block),
                        std::span(out.values).subspan(b * out_block, out_block), sq, dv, sk, sk, dv, false, false);
    if (!status) return std::unexpected(std::move(status.error()));
  }
  return Produced{std::move(out)};
}

// Runs the body rep.count times, feeding its yields back as the next iteration's carried tensors,
// and returns the last ones. The body's arguments are ordered carried, invariant, iterated. With a
// count of 0 the carried inputs come back unchanged.
Result repeat(const Operation& op, const graph::Repeat& rep, const graph::ComputeGraph& graph, const ValueMap& values,
              const ValuePrecisions& value_precisions, const MultiplyPrecisions& multiply_precisions,
              const InputSource& absent) {
  const std::size_t carried_count = rep.carried_inputs;
  const std::size_t invariant_count = rep.invariant_inputs;
  KORVEL_INVARIANT(carried_count + invariant_count <= op.inputs.size(), "repeat {} has too few inputs", op.id.value);
  // repeat_values: the carried and the invariant tensors.
  Produced carried;
  // Kept apart from the body's map because these tensors are copied into a new map on each
  // iteration.
  Produced invariant;
  for (std::size_t j = 0; j < carried_count; ++j) carried.push_back(operand(values, op.inputs[j]));
  for (std::size_t j = 0; j < invariant_count; ++j) invariant.push_back(operand(values, op.inputs[carried_count + j]));

  const auto& arguments = rep.body.arguments;
  for (std::uint32_t i = 0; i < rep.count; ++i) {
    // A new map each time means the body sees only its arguments and its own results, and nothing
    // stays over from the iteration before.
    ValueMap body;
    for (std::size_t j = 0; j < std::min(arguments.size(), carried.size()); ++j) body[arguments[j]] = carried[j];
    // The comparison comes first because the unsigned subtraction below would wrap if there were
    // fewer arguments than carried inputs.
    if (invariant_count > 0 && carried_count < arguments.size()) {
      for (std::size_t j = 0; j < std::min(invariant_count, arguments.size() - carried_count); ++j) {
        body[arguments[carried_count + j]] = invariant[j];
      }
    }
    const std::size_t taken = carried_count + invariant_count;
    const std::size_t iterated = arguments.size() > taken ? arguments.size() - taken : 0;
    for (std::size_t j = 0; j < std::min(rep.iterated_inputs.size(), iterated); ++j) {
      const auto position = rep.iterated_inputs[j].value;
      KORVEL_INVARIANT(position < graph.sequences().size(), "repeat {} names a missing sequence", op.id.value);
      const auto& members = graph.sequences()[position].values;
      KORVEL_INVARIANT(i < members.size(), "sequence {} is shorter than repeat {}", position, op.id.value);
      // Iteration i reads member i of the sequence. A tensor already in the map wins, and the
      // source is asked only for what is lacking, so it is held for one iteration alone. Without a
      // source, a missing member breaks operand's invariant.
      if (!absent || values.contains(members[i])) {
        body[arguments[taken + j]] = operand(values, members[i]);
        continue;
      }
      auto made = absent(members[i]);
      if (!made) return std::unexpected(std::move(made.error()));
      body[arguments[taken + j]] = std::move(*made);
    }
    auto status = evaluate_operations(rep.body.operations, graph, body, value_precisions, multiply_precisions, absent);
    if (!status) return std::unexpected(std::move(status.error()));
    Produced next;
    next.reserve(rep.body.yields.size());
    // The yields are copied, not moved out of the body, because the same id may be yielded more
    // than once.
    for (const auto id : rep.body.yields) next.push_back(operand(body, id));
    carried = std::move(next);
  }
  return carried;
}

// Selects the kernel by the kind of operation. Kernels return their tensors before result
// rounding, which evaluate_operations applies; the precision maps go only to the kinds that need
// them inside, the product and the repeat.
Result evaluate(const Operation& op, const graph::ComputeGraph& graph, const ValueMap& values,
                const ValuePrecisions& value_precisions, const MultiplyPrecisions& multiply_precisions,
                const InputSource& absent) {
  return std::visit(
      support::Overloaded{
          [&](const graph::GemmOptions& o) { return gemm(op, o, values, multiply_precisions); },
          [&](const graph::Gelu&) -> Result {
            HostTensor out = input(values, op, 0);
            for (auto& x : out.values) x = gelu(x);
            return Produced{std::move(out)};
          },
          [&](const graph::LayerNorm&) { return layer_norm(op, values); },
          [&](const graph::Add&) { return add(op, values); },
          [&](const zaz_ozazoda::tensor::AxisFactorView& v) { return view(op, v, values); },
          [&](const graph::AxisSlice& s) { return slice(op, s, values); },
          [&](const graph::AttentionOptions& o) { return attention(op, o, values); },
          [&](const graph::Repeat& r) {
            return repeat(op, r, graph, values, value_precisions, multiply_precisions, absent);
          },
      },
      op.kind);
}

}  // namespace

// Runs the operations in list order, so each one's inputs must already be in the map or be
// produced earlier in the list. On failure it stops and leaves the results stored so far in the
// map.
std::expected<void, DiagnosticError> evaluate_operations(const std::vector<Operation>& operations,
                                                         const graph::ComputeGraph& graph, ValueMap& values,
                                                         const ValuePrecisions& value_precisions,
                                                         const MultiplyPrecisions& multiply_precisions,
                                                         const InputSource& absent) {
  for (const Operation& op : operations) {
    auto produced = evaluate(op, graph, values, value_precisions, multiply_precisions, absent);
    if (!produced) return std::unexpected(std::move(produced.error()));
    for (std::size_t k = 0; k < std::min(op.results.size(), produced->size()); ++k) {
      HostTensor& tensor = (*produced)[k];
      // Rounding happens before the tensor is stored, so later operations compute from the rounded
      // values and the error carries forward through the graph.
      if (const auto it = value_precisions.find(op.results[k]); it != value_precisions.end()) {
        for (auto& v : tensor.values) v = round_to_precision(v, it->second);
      }
      values.insert_or_assign(op.results[k], std::move(tensor));
    }
  }
  return {};
}

// Computes c = a * b for row-major matrices, where m, n and k are the extents after transposition
// and lda and ldb are the stored row lengths. Checks and empty cases come before the library is
// touched, so they neither load it nor depend on it.
std::expected<void, DiagnosticError> host_sgemm(std::span<const float> a, std::span<const float> b,
                                                std::span<float> c, std::uint32_t m, std::uint32_t n,
                                                std::uint32_t k, std::uint32_t lda, std::uint32_t ldb,
                                                bool transpose_a, bool transpose_b) {
  // The library is handed its extents as int, which with 32 bits cannot hold 2^31 or more.
  constexpr std::uint32_t kLimit = std::uint32_t{1} << 31;
  for (const auto extent : {m, n, k, lda, ldb}) {
    if (extent >= kLimit) return std::unexpected(DiagnosticError::IntegerConversion{});
  }
  if (c.size() != std::uint64_t{m} * n) return std::unexpected(DiagnosticError::GemmOutputDimensions{});
  if (m == 0 || n == 0) return {};
  if (k == 0) {
    // An empty contraction; the library would refuse its zero leading dimensions.
    std::fill(c.begin(), c.end(), 0.0f);
    return {};
  }
  const auto& library = blas();
  if (!library) return std::unexpected(library.error());
  // With a beta of 0 the earlier contents of c do not enter the result, which lets attention reuse
  // its score buffer.
  library->sgemm(CblasRowMajor, transpose_a ? CblasTrans : CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
                 static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a.data(), static_cast<int>(lda),
                 b.data(), static_cast<int>(ldb), 0.0f, c.data(), static_cast<int>(n));
  return {};
}

// Opens the library if no product has done so yet, and has no effect if it could not be opened.
// The new count applies to the whole process and replaces the one chosen at load.
void set_host_blas_threads(int threads) {
  if (const auto& library = blas()) library->set_threads(threads);
}

// Aligns the shapes at their last axes and treats missing leading axes as 1, so [2,1] with [5]
// gives [2,5]. Extents that differ are accepted only where one of them is 1.
std::expected<std::vector<std::uint32_t>, DiagnosticError> broadcast_shape(std::span<const std::uint32_t> left,
                                                                          std::span<const std::uint32_t> right) {
  const std::size_t n = std::max(left.size(), right.size());
  std::vector<std::uint32_t> out(n, 1);
  for (std::size_t axis = 0; axis < n; ++axis) {
    const std::size_t from_end = n - axis;
    const std::uint32_t l = from_end <= left.size() ? left[left.size() - from_end] : 1;
    const std::uint32_t r = from_end <= right.size() ? right[right.size() - from_end] : 1;
    if (l != 1 && r != 1 && l != r) return std::unexpected(DiagnosticError::BroadcastIncompatible{});
    out[axis] = std::max(l, r);
  }
  return out;
}

// Peels off digits from the last axis, the fastest one: index 5 in [2,3] gives 5 % 3 = 2, then 5 /
// 3 = 1, so (1,2).
std::vector<std::uint32_t> decode_index(std::uint64_t index, std::span<const std::uint32_t> extents) {
  std::vector<std::uint32_t> coordinates(extents.size(), 0);
  for (std::size_t axis = extents.size(); axis-- > 0;) {
    if (extents[axis] == 0) continue;  // no element lies on an empty axis
    coordinates[axis] = static_cast<std::uint32_t>(index % extents[axis]);
    index /= extents[axis];
  }
  return coordinates;
}

// Finds an operand's row-major offset from output coordinates, skipping leading axes the operand
// lacks and holding axes of extent 1 at 0. For coordinates (1,2), extents [1,3] give 0 * 3 + 2 =
// 2, and extents [3] give 2 as well.
std::uint64_t broadcast_offset(std::span<const std::uint32_t> coordinates, std::span<const std::uint32_t> extents) {
  const std::size_t q = coordinates.size();
  const std::size_t r = extents.size();
  KORVEL_INVARIANT(r <= q, "operand rank {} exceeds output rank {}", r, q);
  std::uint64_t offset = 0;
  for (std::size_t j = 0; j < r; ++j) {
    const std::uint64_t c = extents[j] == 1 ? 0 : coordinates[j + q - r];
    offset = offset * extents[j] + c;
  }
  return offset;
}

// Rounds by encoding the value to its storage code and decoding it again, so the result is a float
// that the format can hold. F32 is the identity.
float round_to_precision(float value, Precision precision) {
  using Kind = Precision::Kind;
  switch (precision.kind()) {
    case Kind::F32:
      return value;
    case Kind::F16:
      return zaz_ozazoda::tensor::f32_from_f16(zaz_ozazoda::tensor::f16_from_f32(value));
    case Kind::F8F143:
      break;
  }
  // Only the 8-bit kind reaches this point, and its codes have meaning only with the scale
  // exponent, so encoding and decoding must use the same one.
  const auto s = precision.scale_exponent();
  return zaz_ozazoda::tensor::f32_from_f143(s, zaz_ozazoda::tensor::f143_from_f32(s, value));
}

}  // namespace korvel::diagnostic
