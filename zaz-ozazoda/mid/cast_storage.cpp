/*
 * Decides where the result of a cast is stored and converts that decision table to debug text and
 * to and from JSON. A lookup goes from the narrowest key to the widest and stops at the first
 * entry found. The reader reduces both accepted JSON shapes to the same three pointers, so one
 * decoding path serves the object and the array form.
 */
#include "zaz-ozazoda/mid/cast_storage.h"

#include "support/debug.h"
#include "zaz-ozazoda/graph/id_map_json.h"

namespace zaz_ozazoda::mid {

CastStorage CastStoragePolicy::choice(std::optional<graph::OperationId> source,
                                      const std::optional<LocalSite>& site) const {
  // A site entry is keyed by operation and local site together, so a site without a source
  // operation cannot match and the default is returned.
  if (source && site) {
    if (auto found = sites.find(WorkSite{*source, *site}); found != sites.end()) return found->second;
  }
  if (source) {
    if (auto found = operators.find(*source); found != operators.end()) return found->second;
  }
  return default_;
}

void debug_write(std::string& out, CastStorage storage) {
  // The enumerator's value is the index into the names, so the name list must keep the order of
  // the enum.
  out += support::json::EnumNames<CastStorage>::names[static_cast<std::size_t>(storage)];
}

void debug_write(std::string& out, const CastStoragePolicy& policy) {
  support::DebugStruct(out, "CastStoragePolicy")
      .field("default", policy.default_)
      .field("operators", policy.operators)
      .field("sites", policy.sites)
      .finish();
}

}  // namespace zaz_ozazoda::mid

namespace support::json {

using zaz_ozazoda::mid::CastStorage;
using zaz_ozazoda::mid::CastStoragePolicy;

Value Codec<CastStoragePolicy>::write(const CastStoragePolicy& policy) {
  Object out;
  out.emplace_back("default", Codec<CastStorage>::write(policy.default_));
  out.emplace_back("operators", Codec<decltype(policy.operators)>::write(policy.operators));
  out.emplace_back("sites", Codec<decltype(policy.sites)>::write(policy.sites));
  return out;
}

// Choices are read from documents parsed plainly, so a member given twice
// counts once, with its last value.
Result<CastStoragePolicy> Codec<CastStoragePolicy>::read(const Value& v) {
  // A null pointer means the member was absent. Only the default is required.
  const Value *fallback = nullptr, *operators = nullptr, *sites = nullptr;
  if (v.is_object()) {
    fallback = v.find("default");
    operators = v.find("operators");
    sites = v.find("sites");
    if (!fallback) return std::unexpected(missing_field("default"));
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return std::unexpected(invalid_length(0, "struct CastStoragePolicy with 3 elements"));
    // An array of one element sets just the default, and one of four is rejected here.
    if (a.size() > 3) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    fallback = &a[0];
    if (a.size() > 1) operators = &a[1];
    if (a.size() > 2) sites = &a[2];
  } else {
    return std::unexpected(invalid_type(v, "struct CastStoragePolicy"));
  }
  CastStoragePolicy policy;
  auto storage = Codec<CastStorage>::read(*fallback);
  if (!storage) return std::unexpected(storage.error());
  policy.default_ = *storage;
  // An absent map stays empty, so choice falls through to the next wider key.
  if (operators) {
    auto read = Codec<decltype(policy.operators)>::read(*operators);
    if (!read) return std::unexpected(read.error());
    policy.operators = std::move(*read);
  }
  if (sites) {
    auto read = Codec<decltype(policy.sites)>::read(*sites);
    if (!read) return std::unexpected(read.error());
    policy.sites = std::move(*read);
  }
  return policy;
}

}  // namespace support::json
