#include "zaz-ozazoda/estimate/mid.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/arith.h"
#include "support/debug.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::estimate::mid {

namespace {

using analyze_storage::Step;
using support::div_ceil;
using support::sat_add;
using ::zaz_ozazoda::mid::Compute;
using ::zaz_ozazoda::mid::MidInput;
using ::zaz_ozazoda::mid::MidOperation;
using ::zaz_ozazoda::mid::MidOperationKind;
using ::zaz_ozazoda::mid::MidProgram;
using ::zaz_ozazoda::mid::MidRepeat;
using ::zaz_ozazoda::mid::MidValue;
using ::zaz_ozazoda::mid::MidValueId;
using ::zaz_ozazoda::mid::OutputAlias;
using ::zaz_ozazoda::mid::Product;
using ::zaz_ozazoda::tensor::MemoryClass;
using ::zaz_ozazoda::tensor::OwnerMap;
using ::zaz_ozazoda::tensor::TensorType;
using ::zaz_ozazoda::tensor::ResolvedLayout;
using ::zaz_ozazoda::tensor::TileShard;
using ::zaz_ozazoda::tensor::LayoutError;

constexpr std::string_view kTarget = "zaz_ozazoda::estimate::mid";

// The groups a product reads as its left operand or writes as its result are
// allocated in whole granules of their memory class, and the left operand
// gets room for a few more elements of the multiply precision.
constexpr std::uint64_t kStandardGranule = 16'384;
constexpr std::uint64_t kInterleavedGranule = 32'768;
constexpr std::uint64_t kProductExtraElements = 8;
// An F16 shard cast to F8 in place needs this much room beside it while the
// cast runs.
constexpr std::uint64_t kCastRoom = 32'768;

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

std::optional<std::uint64_t> add_exact(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (support::add_overflows(a, b, sum)) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> mul_exact(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (support::mul_overflows(a, b, product)) return std::nullopt;
  return product;
}

MemoryUsage sat_add(MemoryUsage a, MemoryUsage b) {
  return {sat_add(a.standard, b.standard), sat_add(a.interleaved, b.interleaved)};
}

std::uint64_t total(MemoryUsage usage) { return sat_add(usage.standard, usage.interleaved); }

std::uint64_t& in_class(MemoryUsage& usage, MemoryClass memory_class) {
  return memory_class == MemoryClass::Ipu21Standard ? usage.standard : usage.interleaved;
}

// Takes this step's occupancy into the peaks of the classes and their total.
void raise_peaks(MemoryPeaks& peaks, MemoryUsage occupancy) {
  peaks.standard = std::max(peaks.standard, occupancy.standard);
  peaks.interleaved = std::max(peaks.interleaved, occupancy.interleaved);
  peaks.total = std::max(peaks.total, total(occupancy));
}

// Values that share one allocation; each group is represented by its lowest
// value index, so roots never move when groups are joined.
class Groups {
 public:
  explicit Groups(std::size_t values) : parent_(values) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }

  std::size_t find(std::size_t value) {
    while (parent_[value] != value) {
      parent_[value] = parent_[parent_[value]];
      value = parent_[value];
    }
    return value;
  }

  void join(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a);
    const std::size_t rb = find(b);
    if (ra < rb) parent_[rb] = ra;
    if (rb < ra) parent_[ra] = rb;
  }

 private:
  std::vector<std::size_t> parent_;
};

// What both storage models share: the steps, the storage roots and the
// allocation extras, which do not depend on how per-tile bytes are kept.
struct Prepared {
  std::vector<Step> steps;
  std::vector<std::size_t> root;                // per value index
  std::vector<bool> product_group;              // per root
  std::vector<std::uint64_t> product_extra;     // per root, bytes on every tile
  std::vector<bool> cast_source;                // per value index
  std::vector<std::uint32_t> copies;            // per value index
};

const std::vector<OutputAlias>* output_aliases(const MidOperation& operation) {
  const auto* compute = operation.kind.get_if<Compute>();
  if (compute == nullptr) return nullptr;
  return std::visit(support::Overloaded{[](const Product& p) { return &p.output_aliases; },
                                        [](const Compute::Kernel& k) { return &k.output_aliases; },
                                        [](const Compute::Sum&) -> const std::vector<OutputAlias>* { return nullptr; }},
                    compute->value);
}

std::optional<Prepared> prepare(const MidProgram& program, const CopyCounts& copies) {
  const std::size_t n = program.values.size();
  const auto known = [n](MidValueId id) { return id.value < n; };
  Prepared p;
  analyze_storage::flatten(program.operations, 1, p.steps);

  Groups groups(n);
  for (const Step& step : p.steps) {
    const MidOperation& o = *step.operation;
    if (const auto* aliases = output_aliases(o)) {
      for (const OutputAlias& alias : *aliases) {
        if (alias.result >= o.results.size() || alias.input >= o.inputs.size()) return std::nullopt;
        const MidValueId result = o.results[alias.result];
        const MidValueId input = o.inputs[alias.input];
        if (!known(result) || !known(input)) return std::nullopt;
        groups.join(result.value, input.value);
      }
    } else if (const MidRepeat* repeat = o.repeat()) {
      const auto& arguments = repeat->body.arguments;
      const auto join = [&](MidValueId a, MidValueId b) {
        if (!known(a) || !known(b)) return false;
        groups.join(a.value, b.value);
        return true;
      };
      for (std::size_t k = 0; k < std::min(o.inputs.size(), arguments.size()); ++k) {
        if (!join(arguments[k], o.inputs[k])) return std::nullopt;
      }
      for (std::size_t k = 0; k < std::min(o.inputs.size(), o.results.size()); ++k) {
        if (!join(o.results[k], o.inputs[k])) return std::nullopt;
      }
      const std::size_t per_iteration = arguments.size() > o.inputs.size() ? arguments.size() - o.inputs.size() : 0;
      for (std::size_t k = 0; k < std::min(repeat->iterated_inputs.size(), per_iteration); ++k) {
        const auto& list = repeat->iterated_inputs[k];
        if (list.empty() || !join(arguments[o.inputs.size() + k], list.front())) return std::nullopt;
      }
    }
  }
  p.root.resize(n);
  for (std::size_t v = 0; v < n; ++v) p.root[v] = groups.find(v);

  p.product_group.assign(n, false);
  p.product_extra.assign(n, 0);
  p.cast_source.assign(n, false);
  for (const Step& step : p.steps) {
    const auto* compute = step.operation->kind.get_if<Compute>();
    if (compute == nullptr) continue;
    const auto& inputs = step.operation->inputs;
    const auto& results = step.operation->results;
    if (const auto* product = std::get_if<Product>(&compute->value)) {
      if (inputs.empty() || results.empty() || !known(inputs.front()) || !known(results.front())) return std::nullopt;
      const std::size_t left = p.root[inputs.front().value];
      p.product_group[left] = true;
      p.product_group[p.root[results.front().value]] = true;
      p.product_extra[left] = kProductExtraElements * product->multiply.element_bytes();
    } else if (const auto* kernel = std::get_if<Compute::Kernel>(&compute->value)) {
      if (is_in_place_f8_cast(*kernel) && !inputs.empty()) {
        if (!known(inputs.front())) return std::nullopt;
        p.cast_source[inputs.front().value] = true;
      }
    }
  }

  p.copies.assign(n, 1);
  for (const auto& [id, count] : copies) {
    if (known(id)) p.copies[id.value] = count;
  }
  return p;
}

// Values that are stored and priced alike: equal tensor types and owners.
// Everything derived from a value's type is worked out once per class.
class ValueClasses {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  explicit ValueClasses(std::span<const MidValue> values) : of_(values.size()) {
    std::unordered_map<const MidValue*, std::uint32_t, Hash, Same> found;
    found.reserve(values.size());
    for (std::size_t v = 0; v < values.size(); ++v) {
      const auto [it, fresh] = found.try_emplace(&values[v], static_cast<std::uint32_t>(found.size()));
      if (fresh) members_.push_back(0);
      ++members_[it->second];
      of_[v] = it->second;
    }
  }

  // The class of a value; `kNone` for an id the program does not hold.
  std::uint32_t of(MidValueId id) const { return id.value < of_.size() ? of_[id.value] : kNone; }
  std::uint32_t of_index(std::size_t index) const { return of_[index]; }
  std::size_t count() const { return members_.size(); }
  // How many values the class holds.
  std::uint32_t members(std::uint32_t value_class) const { return members_[value_class]; }

 private:
  struct Hash {
    std::size_t operator()(const MidValue* v) const { return support::hash_fields(v->tensor_type, v->owners); }
  };
  struct Same {
    bool operator()(const MidValue* a, const MidValue* b) const {
      return a->tensor_type == b->tensor_type && a->owners == b->owners;
    }
  };
  std::vector<std::uint32_t> of_;       // per value index
  std::vector<std::uint32_t> members_;  // per class
};

// Mixes the shape of an operation's kind into `seed`: the price memos hash
// this much of a kind and compare the rest in full.
void hash_kind_shape(std::size_t& seed, const MidOperationKind& kind) {
  if (const auto* copy = kind.get_if<MidOperationKind::Copy>()) {
    support::hash_combine(seed, static_cast<int>(copy->policy));
    support::hash_combine(seed, copy->mapping.offsets.size());
  } else if (const auto* compute = kind.get_if<Compute>()) {
    support::hash_combine(seed, compute->value.index());
  }
}

// What `Prices` prices alike, kept for every walk of the process up to a
// bound on their number: the planner walks thousands of small programs
// whose operations recur from one to the next (an operand moved into the
// same layout for every plan that reads it so). A walk finds the same price
// whether or not it was kept.
class SharedPrices {
 public:
  static SharedPrices& instance() {
    static SharedPrices shared;
    return shared;
  }

  // Nothing when the operation names a value the program does not hold.
  static std::optional<std::size_t> hash(const MidOperation& o, std::span<const MidValue> values) {
    std::size_t seed = support::hash_fields(o.kind.value.index(), o.inputs.size(), o.results.size());
    hash_kind_shape(seed, o.kind);
    const auto operand = [&](MidValueId id) {
      if (id.value >= values.size()) return false;
      const MidValue& v = values[id.value];
      support::hash_combine(seed, support::hash_fields(v.tensor_type, v.owners));
      return true;
    };
    for (MidValueId id : o.inputs) {
      if (!operand(id)) return std::nullopt;
    }
    if (!o.results.empty() && !operand(o.results.front())) return std::nullopt;
    return seed;
  }

  // The kept price, copied: a release may drop it once the lock is gone.
  std::optional<std::optional<OperationCost>> find(const MidOperation& o, std::span<const MidValue> values,
                                                   std::size_t hash) const {
    const Shard& shard = shard_of(hash);
    const std::shared_lock lock(shard.mutex);
    const auto [first, last] = shard.kept.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (matches(it->second.first, o, values)) return it->second.second;
    }
    return std::nullopt;
  }

  void keep(const MidOperation& o, std::span<const MidValue> values, std::size_t hash,
            const std::optional<OperationCost>& cost) {
    Key key{o.kind, {}, std::nullopt};
    key.inputs.reserve(o.inputs.size());
    for (MidValueId id : o.inputs) key.inputs.push_back(Operand{values[id.value].tensor_type, values[id.value].owners});
    if (!o.results.empty()) {
      const MidValue& result = values[o.results.front().value];
      key.result = Operand{result.tensor_type, result.owners};
    }
    Shard& shard = shard_of(hash);
    const std::unique_lock lock(shard.mutex);
    if (shard.kept.size() >= kBound / kShards) return;
    const auto [first, last] = shard.kept.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (matches(it->second.first, o, values)) return;
    }
    shard.kept.emplace(hash, std::pair(std::move(key), cost));
  }

  // Walks still running keep the prices they found.
  void release() {
    for (Shard& shard : shards_) {
      Kept dropped;
      const std::unique_lock lock(shard.mutex);
      dropped.swap(shard.kept);
    }
  }

 private:
  struct Operand {
    TensorType type;
    OwnerMap owners;
  };
  struct Key {
    MidOperationKind kind;
    std::vector<Operand> inputs;
    std::optional<Operand> result;
  };
  using Kept = std::unordered_multimap<std::size_t, std::pair<Key, std::optional<OperationCost>>>;
  // Every walk of every pool thread looks prices up, and a new one is kept
  // on most walks: one lock for all had the threads waiting on each other.
  struct Shard {
    mutable std::shared_mutex mutex;
    Kept kept;
  };
  // A few hundred bytes each, beside the per-tile bytes the walks keep.
  static constexpr std::size_t kBound = 1 << 18;
  static constexpr std::size_t kShards = 64;

  const Shard& shard_of(std::size_t hash) const { return shards_[(hash >> 7) % kShards]; }
  Shard& shard_of(std::size_t hash) { return shards_[(hash >> 7) % kShards]; }

  static bool same(const Operand& kept, const MidValue& v) {
    return kept.type == v.tensor_type && kept.owners == v.owners;
  }

  // `o`'s values are known to the program (its hash was taken).
  static bool matches(const Key& key, const MidOperation& o, std::span<const MidValue> values) {
    if (key.inputs.size() != o.inputs.size() || key.result.has_value() == o.results.empty()) return false;
    for (std::size_t j = 0; j < o.inputs.size(); ++j) {
      if (!same(key.inputs[j], values[o.inputs[j].value])) return false;
    }
    if (key.result && !same(*key.result, values[o.results.front().value])) return false;
    return key.kind == o.kind;
  }

  std::array<Shard, kShards> shards_;
};

// The prices of a program's steps. An operation's price depends only on its
// kind, the number of its inputs, the types and owners of its inputs and of
// its first result (and whether it has one), so operations alike in all of
// these are priced once: repeating one costs a lookup. `fresh` prices every
// step anew, for checking the former against.
class Prices {
 public:
  Prices(std::span<const MidValue> values, const ValueClasses& classes, bool fresh)
      : values_(values), classes_(classes), fresh_(fresh) {}

  struct Price {
    const std::optional<OperationCost>* cost;
    std::size_t id;  // equal for operations priced alike
  };

  Price price(const MidOperation& o) {
    if (!fresh_ && o.repeat() == nullptr) {
      const std::size_t hash = key_hash(o);
      const auto [first, last] = index_.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        if (alike(o, *priced_[it->second].operation)) return {&priced_[it->second].cost, it->second};
      }
      index_.emplace(hash, priced_.size());
      if (const auto shared_hash = SharedPrices::hash(o, values_)) {
        SharedPrices& shared = SharedPrices::instance();
        if (auto kept = shared.find(o, values_, *shared_hash)) {
          priced_.push_back(Priced{&o, std::move(*kept)});
        } else {
          priced_.push_back(Priced{&o, operation_cost(o, values_)});
          shared.keep(o, values_, *shared_hash, priced_.back().cost);
        }
        return {&priced_.back().cost, priced_.size() - 1};
      }
    }
    priced_.push_back(Priced{&o, operation_cost(o, values_)});
    return {&priced_.back().cost, priced_.size() - 1};
  }

 private:
  struct Priced {
    const MidOperation* operation;
    std::optional<OperationCost> cost;
  };

  std::uint32_t result_class(const MidOperation& o) const {
    return o.results.empty() ? ValueClasses::kNone - 1 : classes_.of(o.results.front());
  }

  // A cheap hash of what `alike` compares; the kind contributes its shape only.
  std::size_t key_hash(const MidOperation& o) const {
    std::size_t seed = support::hash_fields(o.kind.value.index(), o.inputs.size(), result_class(o));
    hash_kind_shape(seed, o.kind);
    for (MidValueId id : o.inputs) support::hash_combine(seed, classes_.of(id));
    return seed;
  }

  bool alike(const MidOperation& a, const MidOperation& b) const {
    if (a.inputs.size() != b.inputs.size() || result_class(a) != result_class(b) || !(a.kind == b.kind)) return false;
    for (std::size_t j = 0; j < a.inputs.size(); ++j) {
      if (classes_.of(a.inputs[j]) != classes_.of(b.inputs[j])) return false;
    }
    return true;
  }

  std::span<const MidValue> values_;
  const ValueClasses& classes_;
  bool fresh_;
  std::deque<Priced> priced_;  // stable addresses
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

// Everything the common walk knows of one value before it is stored.
struct ValueStorage {
  std::size_t root = 0;
  std::uint32_t value_class = 0;
  std::uint64_t element_bytes = 0;
  std::uint64_t granule = 1;
  std::uint64_t extra = 0;                          // product extra of the group, on every tile
  bool cast = false;  // whether some of its tiles need cast room
  std::uint32_t copies = 1;
};

// The allocation of `raw` shard bytes with its extras, aligned to the
// granule, then the bytes of all its copies.
struct Allocation {
  std::uint64_t aligned = 0;
  std::uint64_t bytes = 0;
};

std::optional<Allocation> allocation(std::uint64_t raw, std::uint64_t cast_room, const ValueStorage& s) {
  auto a = add_exact(raw, cast_room);
  if (a) a = add_exact(*a, s.extra);
  if (!a) return std::nullopt;
  const auto aligned = mul_exact(div_ceil(*a, s.granule), s.granule);
  if (!aligned) return std::nullopt;
  const auto bytes = mul_exact(*aligned, s.copies);
  if (!bytes) return std::nullopt;
  return Allocation{*aligned, *bytes};
}

// What a storage model is told of one step.
struct StepContext {
  std::uint64_t index = 0;
  const MidOperation& operation;
  std::uint64_t count = 0;
  const OperationCost& cost;
  std::size_t price = 0;  // alike for operations priced alike
  std::span<const MidValue> values;
  std::span<const bool> live;
};

// One value's bytes on the device tiles it touches.
struct ValueTiles {
  struct Entry {
    std::uint16_t tile = 0;
    std::uint64_t bytes = 0;
  };
  // Entries of consecutive device tiles with equal bytes, which most values
  // are made of.
  struct Run {
    std::uint16_t tile = 0;  // the first
    std::uint16_t count = 0;
    std::uint64_t bytes = 0;
  };
  // One logical tile's storage, for the observer.
  struct TileBytes {
    std::uint16_t tile = 0;  // device tile
    std::uint64_t raw = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Run> runs;           // one entry per device tile, in order of first touch
  std::vector<TileBytes> logical;  // per logical tile with bytes, in tile order; observed walks only
  std::uint64_t largest = 0;
  std::uint64_t aligned_max = 0;
};

// What the walks of the process share of one kind, up to a bound on its
// size: the planner walks thousands of small programs that store values and
// spread scratch alike. A walk finds the same whether or not it was kept.
template <class Key, class Value>
class KeptForWalks {
 public:
  explicit KeptForWalks(std::size_t bound) : shard_bound_(bound / kShards) {}

  std::shared_ptr<const Value> find(const Key& key, std::size_t hash) const {
    const Shard& shard = shard_of(hash);
    const std::shared_lock lock(shard.mutex);
    return find_locked(shard, key, hash);
  }

  // Walks still running keep what they took.
  void release() {
    for (Shard& shard : shards_) {
      Kept dropped;
      const std::unique_lock lock(shard.mutex);
      dropped.swap(shard.kept);
      shard.held = 0;
    }
  }

  // `bytes` is what the value holds beside the entry.
  void keep(Key key, std::size_t hash, std::shared_ptr<const Value> value, std::size_t bytes) {
    bytes += kOverhead;
    Shard& shard = shard_of(hash);
    const std::unique_lock lock(shard.mutex);
    if (bytes > shard_bound_ - std::min(shard_bound_, shard.held) || find_locked(shard, key, hash) != nullptr) return;
    shard.kept.emplace(hash, std::pair(std::move(key), std::move(value)));
    shard.held += bytes;
  }

 private:
  using Kept = std::unordered_multimap<std::size_t, std::pair<Key, std::shared_ptr<const Value>>>;
  // Every walk of every pool thread looks here and most keep something: one
  // lock for all left the planner's threads waiting on each other, half of
  // its wall time on the whole chip.
  struct Shard {
    mutable std::shared_mutex mutex;
    Kept kept;
    std::size_t held = 0;
  };
  static constexpr std::size_t kShards = 64;
  // Per kept value, beside its entries: the key, the map node and the counts.
  static constexpr std::size_t kOverhead = 512;

  const Shard& shard_of(std::size_t hash) const { return shards_[(hash >> 7) % kShards]; }
  Shard& shard_of(std::size_t hash) { return shards_[(hash >> 7) % kShards]; }

  static std::shared_ptr<const Value> find_locked(const Shard& shard, const Key& key, std::size_t hash) {
    const auto [first, last] = shard.kept.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == key) return it->second.second;
    }
    return nullptr;
  }

  const std::size_t shard_bound_;
  std::array<Shard, kShards> shards_;
};

// A value's per-tile bytes depend only on its type and owners, the device's
// tile count and its storage extras.
struct ValueTilesKey {
  TensorType type;
  OwnerMap owners;
  std::uint16_t tiles = 0;
  std::uint64_t granule = 0;
  std::uint64_t extra = 0;
  std::uint32_t copies = 0;
  bool cast = false;
  bool operator==(const ValueTilesKey&) const = default;

  std::size_t hash() const { return support::hash_fields(type, owners, tiles, granule, extra, copies, cast); }
};

KeptForWalks<ValueTilesKey, ValueTiles>& kept_value_tiles() {
  static KeptForWalks<ValueTilesKey, ValueTiles> kept(std::size_t{128} << 20);
  return kept;
}

// An operation's scratch shared out over its result's tiles.
struct Spread {
  // Consecutive device tiles with one share, which most spreads are made of.
  struct Run {
    std::uint16_t tile = 0;  // the first
    std::uint16_t count = 0;
    MemoryUsage share;
  };
  std::vector<Run> runs;  // nonzero shares only, in tile order
};

// The spread depends only on the scratch, the result's type and owners and
// the device's tile count; nothing when it cannot be made.
struct SpreadKey {
  MemoryUsage scratch;
  TensorType type;
  OwnerMap owners;
  std::uint16_t tiles = 0;
  bool operator==(const SpreadKey&) const = default;

  std::size_t hash() const { return support::hash_fields(scratch.standard, scratch.interleaved, type, owners, tiles); }
};

KeptForWalks<SpreadKey, std::optional<Spread>>& kept_spreads() {
  // Smaller: a whole-chip spread lists every tile.
  static KeptForWalks<SpreadKey, std::optional<Spread>> kept(std::size_t{32} << 20);
  return kept;
}

// The exact model: every group's bytes on every device tile it touches, kept
// as runs of tiles, and the usage of every device tile, kept per stretch of
// tiles that every group covers alike. Values stored alike share
// their per-tile bytes, and so do groups of one value. The peaks follow the
// usage as groups are added, so that a step touches only the tiles of its
// scratch: within one settling all removals come before all additions, so
// every tile's usage at a step is at most what it was when last raised.
class PerTileStorage {
 public:
  PerTileStorage(std::size_t values, std::uint16_t tiles)
      : tiles_(tiles), groups_(values, nullptr), merged_(values), largest_(values, 0), slot_(tiles, kNoSlot) {}

  template <class Layout>
  bool store(const MidValue& v, Layout& layout, const ValueStorage& s, MemoryObserver* observer) {
    const ValueTiles* tiles = value_tiles(v, layout, s, observer != nullptr);
    if (tiles == nullptr) return false;
    const std::vector<Run>*& group = groups_[s.root];
    if (group == nullptr) {
      group = &tiles->runs;
    } else {
      std::vector<Run>& merged = merged_[s.root];
      merge(*group, tiles->runs, merged);
      group = &merged;
    }
    largest_[s.root] = std::max(largest_[s.root], tiles->largest);
    if (observer != nullptr) {
      observed_shard_.assign(tiles_, 0);
      observed_bytes_.assign(tiles_, 0);
      for (const ValueTiles::TileBytes& t : tiles->logical) {
        observed_shard_[t.tile] = t.raw;
        observed_bytes_[t.tile] = t.bytes;
      }
      observer->value(ObservedValue{
          .value = v,
          .root = s.root,
          .shard_bytes = observed_shard_.empty() ? 0 : *std::ranges::max_element(observed_shard_),
          .aligned_bytes = tiles->aligned_max,
          .copies = s.copies,
          .bytes = observed_bytes_.empty() ? 0 : *std::ranges::max_element(observed_bytes_),
          .tile_shard_bytes = observed_shard_,
          .tile_bytes = observed_bytes_,
      });
    }
    return true;
  }

  std::uint64_t largest(std::size_t root) const { return largest_[root]; }

  void add(std::size_t root, MemoryClass memory_class) {
    if (groups_[root] == nullptr) return;
    const bool standard = memory_class == MemoryClass::Ipu21Standard;
    // Peaks in locals: stores to the usage could otherwise alias them.
    std::uint64_t peak = standard ? raised_.standard : raised_.interleaved;
    std::uint64_t peak_total = raised_.total;
    for (const SegmentRun& r : segment_runs(root)) {
      for (std::uint32_t segment = r.first; segment < r.end; ++segment) {
        MemoryUsage& usage = usage_[segment];
        std::uint64_t& used = standard ? usage.standard : usage.interleaved;
        used = sat_add(used, r.bytes);
        peak = std::max(peak, used);
        peak_total = std::max(peak_total, total(usage));
      }
    }
    (standard ? raised_.standard : raised_.interleaved) = peak;
    raised_.total = peak_total;
  }

  bool remove(std::size_t root, MemoryClass memory_class) {
    if (groups_[root] == nullptr) return true;
    for (const SegmentRun& r : segment_runs(root)) {
      for (std::uint32_t segment = r.first; segment < r.end; ++segment) {
        std::uint64_t& used = in_class(usage_[segment], memory_class);
        if (used < r.bytes) return false;
        used -= r.bytes;
      }
    }
    return true;
  }

  // Once every value is stored: cuts the device tiles into segments at every
  // end of a group's runs. Every group then holds the same bytes on all
  // tiles of a segment, and so does the usage, which is kept per segment:
  // a group added or removed touches each of its segments once, not each tile.
  void stored() {
    // Marks read eight at a time, the first tile's in the lowest byte: most
    // tiles start no segment.
    static_assert(std::endian::native == std::endian::little);
    const std::size_t words = std::size_t{tiles_} / 8 + 1;
    cut_.assign(words * 8, 0);
    rank_.resize(std::size_t{tiles_} + 1);
    cut_[0] = 1;
    cut_[tiles_] = 1;
    for (const std::vector<Run>* runs : groups_) {
      if (runs == nullptr) continue;
      for (const Run& r : *runs) {
        cut_[r.tile] = 1;
        cut_[std::size_t{r.tile} + r.count] = 1;
      }
    }
    cuts_.clear();
    for (std::size_t word = 0; word < words; ++word) {
      std::uint64_t marks = 0;
      std::memcpy(&marks, cut_.data() + word * 8, sizeof marks);
      for (; marks != 0; marks &= marks - 1) {
        const std::size_t tile = word * 8 + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        rank_[tile] = static_cast<std::uint16_t>(cuts_.size());
        cuts_.push_back(static_cast<std::uint16_t>(tile));
      }
    }
    usage_.assign(cuts_.size() - 1, MemoryUsage{});
    group_segments_.assign(groups_.size(), {0, 0});
    segment_runs_.clear();
    for (std::size_t root = 0; root < groups_.size(); ++root) {
      if (groups_[root] == nullptr) continue;
      const auto begin = static_cast<std::uint32_t>(segment_runs_.size());
      for (const Run& r : *groups_[root]) {
        const SegmentRun run{rank_[r.tile], rank_[r.tile + r.count], r.bytes};
        if (segment_runs_.size() > begin) {
          SegmentRun& last = segment_runs_.back();
          if (last.end == run.first && last.bytes == run.bytes) {
            last.end = run.end;
            continue;
          }
        }
        segment_runs_.push_back(run);
      }
      group_segments_[root] = {begin, static_cast<std::uint32_t>(segment_runs_.size())};
    }
  }

  void initial_peaks(MemoryPeaks& peaks) const { raise(peaks, raised_); }

  bool step(const StepContext& c, MemoryPeaks& peaks, MemoryObserver* observer) {
    raise(peaks, raised_);
    const MemoryUsage scratch = c.cost.scratch;
    const Spread* spread = nullptr;
    if (scratch != MemoryUsage{}) {
      spread = spread_of(c);
      if (spread == nullptr) return false;
      // Peaks in locals, as in `add`: the loads of the usage could otherwise
      // alias them, and a step spreads its scratch over every tile. A segment
      // that meets a run holds the usage of the run's tiles in it; runs and
      // segments are both in tile order.
      MemoryPeaks raised = peaks;
      std::size_t segment = 0;
      for (const Spread::Run& r : spread->runs) {
        while (cuts_[segment + 1] <= r.tile) ++segment;
        const std::size_t end = std::size_t{r.tile} + r.count;
        for (; cuts_[segment] < end; ++segment) raise_peaks(raised, sat_add(usage_[segment], r.share));
        --segment;  // the last one met may meet the next run too
      }
      peaks = raised;
    }
    if (observer != nullptr) observe(c, spread, *observer);
    return true;
  }

 private:
  using Entry = ValueTiles::Entry;
  using Run = ValueTiles::Run;
  // A group's bytes on consecutive segments.
  struct SegmentRun {
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // one past the last
    std::uint64_t bytes = 0;
  };

  std::span<const SegmentRun> segment_runs(std::size_t root) const {
    const auto [begin, end] = group_segments_[root];
    return std::span(segment_runs_).subspan(begin, end - begin);
  }

  // Takes `bytes` on `tile` into the entries being built, the most of them
  // where the tile has one already.
  void touch(std::uint16_t tile, std::uint64_t bytes) {
    std::size_t& slot = slot_[tile];
    if (slot == kNoSlot) {
      slot = building_.size();
      building_.push_back(Entry{tile, bytes});
    } else {
      building_[slot].bytes = std::max(building_[slot].bytes, bytes);
    }
  }

  // The more of `a`'s and `b`'s bytes on every tile either touches, as runs
  // in tile order; `out` may be either.
  void merge(std::span<const Run> a, std::span<const Run> b, std::vector<Run>& out) {
    const auto by_tile = [](const Run& x, const Run& y) { return x.tile < y.tile; };
    merging_[0].assign(a.begin(), a.end());
    merging_[1].assign(b.begin(), b.end());
    for (std::vector<Run>& runs : merging_) std::ranges::sort(runs, by_tile);
    out.clear();
    const auto& [left, right] = merging_;
    constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t at = 0;  // tiles before it are done
    while (i < left.size() || j < right.size()) {
      const auto begin = [&](const std::vector<Run>& runs, std::size_t k) {
        return k < runs.size() ? std::max<std::size_t>(at, runs[k].tile) : kNowhere;
      };
      const auto end = [](const Run& r) { return std::size_t{r.tile} + r.count; };
      const std::size_t left_begin = begin(left, i);
      const std::size_t right_begin = begin(right, j);
      const std::size_t start = std::min(left_begin, right_begin);
      std::size_t stop = kNowhere;
      std::uint64_t bytes = 0;
      if (left_begin == start) {
        stop = std::min(stop, end(left[i]));
        bytes = std::max(bytes, left[i].bytes);
      } else {
        stop = std::min(stop, left_begin);
      }
      if (right_begin == start) {
        stop = std::min(stop, end(right[j]));
        bytes = std::max(bytes, right[j].bytes);
      } else {
        stop = std::min(stop, right_begin);
      }
      if (!out.empty() && out.back().bytes == bytes && std::size_t{out.back().tile} + out.back().count == start) {
        out.back().count = static_cast<std::uint16_t>(out.back().count + (stop - start));
      } else {
        out.push_back(Run{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(stop - start), bytes});
      }
      at = stop;
      if (i < left.size() && end(left[i]) <= at) ++i;
      if (j < right.size() && end(right[j]) <= at) ++j;
    }
  }

  // Moves the entries built into `runs`, in their order.
  void compress(std::vector<Run>& runs) {
    runs.clear();
    for (const Entry& e : building_) {
      slot_[e.tile] = kNoSlot;
      if (!runs.empty()) {
        Run& last = runs.back();
        if (last.bytes == e.bytes && std::size_t{last.tile} + last.count == e.tile) {
          ++last.count;
          continue;
        }
      }
      runs.push_back(Run{e.tile, 1, e.bytes});
    }
    building_.clear();
  }
  struct TilesKey {
    std::uint32_t value_class;
    std::uint64_t granule, extra;
    std::uint32_t copies;
    bool cast;
    bool operator==(const TilesKey&) const = default;
  };
  struct TilesKeyHash {
    std::size_t operator()(const TilesKey& k) const {
      return support::hash_fields(k.value_class, k.granule, k.extra, k.copies, k.cast);
    }
  };
  static void raise(MemoryPeaks& peaks, const MemoryPeaks& raised) {
    peaks.standard = std::max(peaks.standard, raised.standard);
    peaks.interleaved = std::max(peaks.interleaved, raised.interleaved);
    peaks.total = std::max(peaks.total, raised.total);
  }

  // Nothing when the layout does not resolve, a byte count overflows or a
  // tile lies beyond the program.
  template <class Layout>
  const ValueTiles* value_tiles(const MidValue& v, Layout& layout, const ValueStorage& s, bool observed) {
    const TilesKey key{s.value_class, s.granule, s.extra, s.copies, s.cast};
    if (const auto it = tiles_by_key_.find(key); it != tiles_by_key_.end()) return it->second.get();
    auto& slot = tiles_by_key_[key];
    // Observed walks want the logical tiles too, which are not kept.
    std::optional<ValueTilesKey> shared_key;
    std::size_t shared_hash = 0;
    if (!observed) {
      shared_key.emplace(ValueTilesKey{.type = v.tensor_type,
                                       .owners = v.owners,
                                       .tiles = tiles_,
                                       .granule = s.granule,
                                       .extra = s.extra,
                                       .copies = s.copies,
                                       .cast = s.cast});
      shared_hash = shared_key->hash();
      if (auto kept = kept_value_tiles().find(*shared_key, shared_hash)) {
        slot = std::move(kept);
        return slot.get();
      }
    }
    const ResolvedLayout* resolved = layout.resolved();
    if (resolved == nullptr) return nullptr;
    const std::vector<TileShard>* cast_shards = nullptr;
    if (s.cast) {
      cast_shards = layout.cast_shards();
      if (cast_shards == nullptr) return nullptr;
    }
    auto out = std::make_shared<ValueTiles>();
    if (!fill(v, *resolved, cast_shards, s, observed, *out)) return nullptr;
    slot = std::move(out);
    if (shared_key) {
      const std::size_t bytes = slot->runs.size() * sizeof(ValueTiles::Run);
      kept_value_tiles().keep(std::move(*shared_key), shared_hash, slot, bytes);
    }
    return slot.get();
  }

  bool fill(const MidValue& v, const ResolvedLayout& resolved, const std::vector<TileShard>* cast_shards,
            const ValueStorage& s, bool observed, ValueTiles& out) {
    std::vector<bool> cast_room;
    if (cast_shards != nullptr) {
      cast_room.assign(resolved.tile_count, false);
      for (const TileShard& shard : *cast_shards) {
        if (shard.tile < cast_room.size()) cast_room[shard.tile] = true;
      }
    }
    bool ok = true;
    building_.clear();
    const std::vector<std::uint64_t> counts = resolved.tile_element_counts();
    devices_.resize(resolved.tile_count);
    const std::size_t mapped = v.owners.device_tiles(devices_, tiles_);
    // Most tiles hold as many elements as the one before: their allocation is that one's.
    std::optional<std::pair<std::uint64_t, bool>> allocated_for;
    std::optional<Allocation> allocated;
    for (std::uint32_t t = 0; t < resolved.tile_count && ok; ++t) {
      const auto logical = static_cast<std::uint16_t>(t);
      const auto raw = mul_exact(counts[t], s.element_bytes);
      if (!raw) ok = false;
      if (!ok || *raw == 0) continue;
      const auto device = t < mapped ? std::optional(devices_[t]) : v.owners.tile(logical, tiles_);
      const bool room = !cast_room.empty() && cast_room[t];
      if (allocated_for != std::pair(*raw, room)) {
        allocated = allocation(*raw, room ? kCastRoom : 0, s);
        allocated_for = std::pair(*raw, room);
      }
      const auto& a = allocated;
      if (!device || *device >= tiles_ || !a) {
        ok = false;
        continue;
      }
      touch(*device, a->bytes);
      if (observed) out.logical.push_back(ValueTiles::TileBytes{*device, *raw, a->bytes});
      out.largest = std::max(out.largest, a->bytes);
      out.aligned_max = std::max(out.aligned_max, a->aligned);
    }
    compress(out.runs);
    return ok;
  }

  // Nothing when the scratch cannot be spread over the result.
  const Spread* spread_of(const StepContext& c) {
    if (c.price >= spreads_.size()) spreads_.resize(c.price + 1);
    auto& cached = spreads_[c.price];
    if (!cached) {
      if (c.operation.results.empty() || c.operation.results.front().value >= c.values.size()) {
        cached = std::make_shared<const std::optional<Spread>>();
      } else {
        const MidValue& result = c.values[c.operation.results.front().value];
        SpreadKey key{c.cost.scratch, result.tensor_type, result.owners, tiles_};
        const std::size_t hash = key.hash();
        cached = kept_spreads().find(key, hash);
        if (!cached) {
          cached = std::make_shared<const std::optional<Spread>>(spread(c.cost.scratch, result));
          const std::size_t bytes = *cached ? (*cached)->runs.size() * sizeof(Spread::Run) : 0;
          kept_spreads().keep(std::move(key), hash, cached, bytes);
        }
      }
    }
    return *cached ? &**cached : nullptr;
  }

  std::optional<Spread> spread(MemoryUsage scratch, const MidValue& result) {
    spread_tiles_.assign(tiles_, MemoryUsage{});
    if (!analyze_storage::spread_scratch(scratch, result, spread_tiles_)) return std::nullopt;
    Spread out;
    for (std::size_t d = 0; d < spread_tiles_.size(); ++d) {
      const MemoryUsage share = spread_tiles_[d];
      if (share == MemoryUsage{}) continue;
      if (!out.runs.empty()) {
        Spread::Run& last = out.runs.back();
        if (last.share == share && std::size_t{last.tile} + last.count == d) {
          ++last.count;
          continue;
        }
      }
      out.runs.push_back(Spread::Run{static_cast<std::uint16_t>(d), 1, share});
    }
    return out;
  }

  void observe(const StepContext& c, const Spread* spread, MemoryObserver& observer) {
    scratch_.resize(tiles_);
    const auto show = [&](const Spread& shown, bool shares) {
      for (const Spread::Run& r : shown.runs) {
        std::fill_n(scratch_.begin() + r.tile, r.count, shares ? r.share : MemoryUsage{});
      }
    };
    if (shown_ != nullptr) show(*shown_, false);
    if (spread != nullptr) show(*spread, true);
    shown_ = spread;
    MemoryUsage busiest;
    occupancy_.resize(tiles_);
    for (std::size_t segment = 0; segment < usage_.size(); ++segment) {
      for (std::size_t d = cuts_[segment]; d < cuts_[segment + 1]; ++d) {
        occupancy_[d] = sat_add(usage_[segment], scratch_[d]);
        if (total(occupancy_[d]) >= total(busiest)) busiest = occupancy_[d];
      }
    }
    observer.step(ObservedStep{
        .index = c.index,
        .operation = c.operation,
        .count = c.count,
        .live = c.live,
        .scratch = c.cost.scratch,
        .busiest = busiest,
        .occupancy = occupancy_,
        .tile_scratch = scratch_,
    });
  }

  std::uint16_t tiles_;
  std::unordered_map<TilesKey, std::shared_ptr<const ValueTiles>, TilesKeyHash> tiles_by_key_;  // null: not storable
  std::vector<const std::vector<Run>*> groups_;  // per root: its runs, shared or merged
  std::vector<std::vector<Run>> merged_;         // per root whose group stores several values
  std::vector<Entry> building_;                  // entries being gathered, in order of first touch
  std::array<std::vector<Run>, 2> merging_;      // two groups' runs being merged, in tile order
  std::vector<std::uint64_t> largest_;             // per root, its largest entry
  std::vector<std::size_t> slot_;                  // per device tile: its entry in the list being built
  std::vector<std::uint16_t> devices_;             // per logical tile of a value being stored
  std::vector<std::uint8_t> cut_;                  // per device tile and one past: whether a segment starts there
  std::vector<std::uint16_t> cuts_;                // where segments start, in order, then the tile count
  std::vector<std::uint16_t> rank_;                // per tile in `cuts_`: its index there
  std::vector<SegmentRun> segment_runs_;           // of every group, in root order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> group_segments_;  // per root: its part of `segment_runs_`
  std::vector<MemoryUsage> usage_;                 // per segment, bytes of live groups
  std::vector<MemoryUsage> spread_tiles_;          // per device tile, a spread being made
  MemoryPeaks raised_;                             // the most any tile's usage has reached
  // Per price; each held while the walk runs, so `shown_` and the returned
  // spreads stay valid.
  std::vector<std::shared_ptr<const std::optional<Spread>>> spreads_;
  // For the observer only.
  std::vector<MemoryUsage> scratch_;  // per device tile, this step's scratch
  const Spread* shown_ = nullptr;     // the spread `scratch_` holds
  std::vector<MemoryUsage> occupancy_;
  std::vector<std::uint64_t> observed_shard_;
  std::vector<std::uint64_t> observed_bytes_;
};

// The approximate model: every group is its largest per-tile bytes and all
// of them share one tile.
class WorstTileStorage {
 public:
  WorstTileStorage(std::size_t values, std::uint16_t) : figure_(values, 0) {}

  template <class Layout>
  bool store(const MidValue&, Layout& layout, const ValueStorage& s, MemoryObserver*) {
    const ResolvedLayout* resolved = layout.resolved();
    if (resolved == nullptr) return false;
    const auto raw = mul_exact(resolved->maximum_tile_elements(), s.element_bytes);
    if (!raw) return false;
    if (*raw == 0) return true;
    const std::vector<TileShard>* cast_shards = s.cast ? layout.cast_shards() : nullptr;
    if (s.cast && cast_shards == nullptr) return false;
    const bool cast_room = cast_shards != nullptr && !cast_shards->empty();
    const auto a = allocation(*raw, cast_room ? kCastRoom : 0, s);
    if (!a) return false;
    figure_[s.root] = std::max(figure_[s.root], a->bytes);
    return true;
  }

  std::uint64_t largest(std::size_t root) const { return figure_[root]; }

  void add(std::size_t root, MemoryClass memory_class) {
    std::uint64_t& used = in_class(usage_, memory_class);
    used = sat_add(used, figure_[root]);
  }

  bool remove(std::size_t root, MemoryClass memory_class) {
    std::uint64_t& used = in_class(usage_, memory_class);
    if (used < figure_[root]) return false;
    used -= figure_[root];
    return true;
  }

  void stored() {}

  void initial_peaks(MemoryPeaks& peaks) const { raise_peaks(peaks, usage_); }

  bool step(const StepContext& c, MemoryPeaks& peaks, MemoryObserver*) {
    raise_peaks(peaks, sat_add(usage_, c.cost.scratch));
    return true;
  }

 private:
  std::vector<std::uint64_t> figure_;  // per root
  MemoryUsage usage_;
};

// Live groups, the bytes of the standard ones, and which changed since the
// usage was last brought up to date.
class Liveness {
 public:
  explicit Liveness(std::size_t values)
      : live_(std::make_unique<bool[]>(values)), previous_(std::make_unique<bool[]>(values)), size_(values) {}

  std::span<const bool> flags() const { return {live_.get(), size_}; }

  void set(std::size_t root, MemoryClass memory_class, std::uint64_t largest) {
    if (live_[root]) return;
    live_[root] = true;
    if (memory_class == MemoryClass::Ipu21Standard) standard_.insert(largest);
    changed_.push_back(root);
  }

  void clear(std::size_t root, MemoryClass memory_class, std::uint64_t largest) {
    if (!live_[root]) return;
    live_[root] = false;
    if (memory_class == MemoryClass::Ipu21Standard) standard_.erase(standard_.find(largest));
    changed_.push_back(root);
  }

  // The largest per-tile bytes of any live standard group.
  std::uint64_t largest_standard() const { return standard_.empty() ? 0 : *standard_.rbegin(); }

  // Calls `became_live(root, live)` for every root whose flag differs from
  // its state at the previous call; stops at the first `false`.
  template <class F>
  bool settle(F&& update) {
    for (std::size_t root : changed_) {
      if (live_[root] == previous_[root]) continue;
      previous_[root] = live_[root];
      if (!update(root, live_[root])) return false;
    }
    changed_.clear();
    return true;
  }

 private:
  std::unique_ptr<bool[]> live_;
  std::unique_ptr<bool[]> previous_;
  std::size_t size_;
  std::multiset<std::uint64_t> standard_;
  std::vector<std::size_t> changed_;
};

// A value class's resolved layout and the shards of its tiles, worked out
// on first request; nothing when the layout does not resolve or its shards
// cannot be listed.
class ClassLayout {
 public:
  ClassLayout(const MidValue& value, std::optional<std::expected<ResolvedLayout, LayoutError>>& resolved,
              std::optional<std::optional<std::vector<TileShard>>>& shards)
      : value_(value), resolved_(resolved), shards_(shards) {}

  const ResolvedLayout* resolved() {
    const auto& type = value_.tensor_type;
    if (!resolved_) resolved_.emplace(type.format.layout.resolve(type.shape));
    if (!*resolved_) {
      KORVEL_EVENT(Debug, kTarget, "invalid mid storage geometry", {"value", value_.id}, {"tensor", type},
                   {"error", resolved_->error().message()});
      return nullptr;
    }
    return &**resolved_;
  }

  const std::vector<TileShard>* cast_shards() {
    if (!shards_) {
      const ResolvedLayout* layout = resolved();
      if (layout == nullptr) return nullptr;
      auto all = layout->shard_extents();
      shards_.emplace(all ? std::optional(std::move(*all)) : std::nullopt);
    }
    return *shards_ ? &**shards_ : nullptr;
  }

 private:
  const MidValue& value_;
  std::optional<std::expected<ResolvedLayout, LayoutError>>& resolved_;
  std::optional<std::optional<std::vector<TileShard>>>& shards_;
};

template <class Storage>
std::optional<MidAnalysis> walk(const MidProgram& program, const CopyCounts& copies, MemoryObserver* observer,
                                analyze_storage::Pricing pricing = analyze_storage::Pricing::PerDistinctOperation) {
  auto prepared = prepare(program, copies);
  if (!prepared) return std::nullopt;
  const Prepared& p = *prepared;
  const std::size_t n = program.values.size();
  const std::uint16_t tiles = program.tile_count;
  const auto known = [n](MidValueId id) { return id.value < n; };

  // Value storage; each class's layout is resolved when first needed and
  // kept until the last value of the class is stored.
  const ValueClasses classes(program.values);
  std::vector<std::uint32_t> unstored(classes.count());
  for (std::uint32_t c = 0; c < classes.count(); ++c) unstored[c] = classes.members(c);
  std::vector<std::optional<std::expected<ResolvedLayout, LayoutError>>> class_layout(classes.count());
  std::vector<std::optional<std::optional<std::vector<TileShard>>>> class_shards(classes.count());
  Storage storage(n, tiles);
  std::vector<MemoryClass> memory_class(n, MemoryClass::Ipu21Standard);  // per root
  for (std::size_t index = 0; index < n; ++index) {
    const MidValue& v = program.values[index];
    const auto& type = v.tensor_type;
    const std::uint32_t value_class = classes.of_index(index);
    auto& resolved_slot = class_layout[value_class];
    if (tiles == 0 || type.format.layout.tiling.tile_count > tiles) return std::nullopt;
    const std::size_t root = p.root[index];
    ValueStorage s{.root = root,
                   .value_class = value_class,
                   .element_bytes = type.format.precision.element_bytes(),
                   .extra = p.product_extra[root],
                   .cast = p.cast_source[index],
                   .copies = p.copies[index]};
    if (p.product_group[root]) {
      s.granule = type.format.layout.memory_class == MemoryClass::Ipu21Standard ? kStandardGranule
                                                                                : kInterleavedGranule;
    }
    ClassLayout layout{v, resolved_slot, class_shards[value_class]};
    if (!storage.store(v, layout, s, observer)) return std::nullopt;
    memory_class[root] = type.format.layout.memory_class;
    if (--unstored[value_class] == 0) {
      resolved_slot.reset();
      class_shards[value_class].reset();
    }
  }

  storage.stored();

  // Last uses: a group dies after the last step that names it.
  const std::size_t forever = p.steps.size();
  std::vector<std::size_t> last_use(n, 0);  // per root
  const auto use = [&](MidValueId id, std::size_t at) {
    if (!known(id)) return false;
    last_use[p.root[id.value]] = at;
    return true;
  };
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    const MidOperation& o = *p.steps[i].operation;
    for (MidValueId id : o.inputs) {
      if (!use(id, i)) return std::nullopt;
    }
    for (MidValueId id : o.results) {
      if (!use(id, i)) return std::nullopt;
    }
    if (const MidRepeat* repeat = o.repeat()) {
      for (const auto& list : repeat->iterated_inputs) {
        for (MidValueId id : list) {
          if (!use(id, i)) return std::nullopt;
        }
      }
      for (MidValueId id : repeat->body.yields) {
        if (!use(id, i)) return std::nullopt;
      }
    }
  }
  for (MidValueId id : program.yields) {
    if (!use(id, forever)) return std::nullopt;
  }
  for (const MidInput& input : program.inputs) {
    if (input.parameter && !use(input.value, forever)) return std::nullopt;
  }
  for (std::size_t index = 0; index < n; ++index) {
    if (p.copies[index] > 1) last_use[p.root[index]] = forever;
  }
  // Roots in the order they die.
  std::vector<std::size_t> dying;
  for (std::size_t index = 0; index < n; ++index) {
    if (p.root[index] == index && last_use[index] < forever) dying.push_back(index);
  }
  std::ranges::stable_sort(dying, {}, [&](std::size_t root) { return last_use[root]; });

  Liveness live(n);
  const auto set_live = [&](MidValueId id) {
    const std::size_t root = p.root[id.value];
    live.set(root, memory_class[root], storage.largest(root));
  };
  const auto update_usage = [&](std::size_t root, bool now_live) {
    if (now_live) {
      storage.add(root, memory_class[root]);
      return true;
    }
    return storage.remove(root, memory_class[root]);
  };

  // Inputs occupy memory from the start.
  for (const MidInput& input : program.inputs) {
    if (!known(input.value)) return std::nullopt;
    set_live(input.value);
  }
  if (!live.settle(update_usage)) return std::nullopt;
  MemoryPeaks peaks;
  storage.initial_peaks(peaks);
  peaks.maximum_standard_allocation = live.largest_standard();

  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t exchange_rows = 0;
  Prices prices(program.values, classes, pricing == analyze_storage::Pricing::EveryStep);
  auto next_dying = dying.begin();
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    const auto [operation, count] = p.steps[i];
    const MidOperation& o = *operation;
    for (MidValueId id : o.inputs) set_live(id);
    for (MidValueId id : o.results) set_live(id);

    const auto [priced, price] = prices.price(o);
    const auto& cost = *priced;
    if (!cost) return std::nullopt;
    KORVEL_EVENT(Debug, kTarget, "estimated mid operation", {"index", i}, {"source", o.source}, {"count", count},
                 {"cycles", cost->cycles}, {"exchange", cost->exchange_cycles});
    cycles = sat_add(cycles, support::sat_mul(cost->cycles, count));
    exchange_cycles = sat_add(exchange_cycles, support::sat_mul(cost->exchange_cycles, count));
    // Exchange-row code exists once however often it runs.
    exchange_rows = sat_add(exchange_rows, cost->exchange_rows);
    const std::uint64_t allocation = std::max(cost->scratch.standard, live.largest_standard());

    if (!live.settle(update_usage)) return std::nullopt;
    const StepContext context{.index = i,
                              .operation = o,
                              .count = count,
                              .cost = *cost,
                              .price = price,
                              .values = program.values,
                              .live = live.flags()};
    if (!storage.step(context, peaks, observer)) return std::nullopt;
    peaks.maximum_standard_allocation = std::max(peaks.maximum_standard_allocation, allocation);

    for (; next_dying != dying.end() && last_use[*next_dying] <= i; ++next_dying) {
      live.clear(*next_dying, memory_class[*next_dying], storage.largest(*next_dying));
    }
  }
  peaks.exchange_rows = exchange_rows;
  return MidAnalysis{cycles, exchange_cycles, peaks};
}

}  // namespace

void debug_write(std::string& out, const MidAnalysis& analysis) {
  support::DebugStruct(out, "MidAnalysis")
      .field("cycles", analysis.cycles)
      .field("exchange_cycles", analysis.exchange_cycles)
      .field("peaks", analysis.peaks)
      .finish();
}

std::optional<MidAnalysis> analyze(const MidProgram& program, const CopyCounts& copies) {
  return walk<PerTileStorage>(program, copies, nullptr);
}

std::optional<MidAnalysis> analyze_observed(const MidProgram& program, const CopyCounts& copies,
                                            MemoryObserver& observer) {
  return walk<PerTileStorage>(program, copies, &observer);
}

MidProgram region_program(std::uint16_t tile_count, std::span<const MidValueId> arguments,
                          std::span<const MidOperation> operations, std::span<const MidValueId> yields,
                          std::span<const MidValue> values) {
  MidProgram program;
  program.inputs.reserve(arguments.size());
  for (MidValueId argument : arguments) program.inputs.push_back(MidInput{.name = {}, .value = argument});
  program.values.assign(values.begin(), values.end());
  program.operations.assign(operations.begin(), operations.end());
  program.yields.assign(yields.begin(), yields.end());
  program.tile_count = tile_count;
  return program;
}

void release_kept_value_tiles() {
  kept_value_tiles().release();
  kept_spreads().release();
  SharedPrices::instance().release();
}

namespace analyze_storage {

void flatten(std::span<const MidOperation> operations, std::uint64_t count, std::vector<Step>& steps) {
  for (const MidOperation& operation : operations) {
    if (const MidRepeat* repeat = operation.repeat()) {
      flatten(repeat->body.operations, support::sat_mul(count, repeat->count), steps);
    }
    steps.push_back(Step{&operation, count});
  }
}

bool spread_scratch(MemoryUsage scratch, const MidValue& result, std::span<MemoryUsage> tiles) {
  const auto resolved = result.tensor_type.format.layout.resolve(result.tensor_type.shape);
  if (!resolved) return false;
  // A result without elements gives no proportion to share by.
  const std::uint64_t most = resolved->maximum_tile_elements();
  if (most == 0) return false;
  const std::vector<std::uint64_t> counts = resolved->tile_element_counts();
  const auto device_tiles = static_cast<std::uint16_t>(tiles.size());
  std::vector<std::uint16_t> devices(resolved->tile_count);
  const std::size_t mapped = result.owners.device_tiles(devices, device_tiles);
  // Most tiles hold as many elements as the one before: their share is that one's.
  std::optional<std::uint64_t> shared_elements;
  MemoryUsage share;
  for (std::uint32_t t = 0; t < resolved->tile_count; ++t) {
    const auto logical = static_cast<std::uint16_t>(t);
    const std::uint64_t elements = counts[t];
    const auto device = t < mapped ? std::optional(devices[t]) : result.owners.tile(logical, device_tiles);
    if (!device || *device >= tiles.size()) return false;
    if (elements != shared_elements) {
      const auto standard = mul_exact(scratch.standard, elements);
      const auto interleaved = mul_exact(scratch.interleaved, elements);
      if (!standard || !interleaved) return false;
      share = {div_ceil(*standard, most), div_ceil(*interleaved, most)};
      shared_elements = elements;
    }
    tiles[*device] = share;
  }
  return true;
}

std::optional<MidAnalysis> worst_tile(const MidProgram& program, const CopyCounts& copies) {
  return walk<WorstTileStorage>(program, copies, nullptr);
}

std::optional<MidAnalysis> analyze_priced(const MidProgram& program, const CopyCounts& copies, Pricing pricing) {
  return walk<PerTileStorage>(program, copies, nullptr, pricing);
}

}  // namespace analyze_storage

}  // namespace zaz_ozazoda::estimate::mid
