#pragma once

// Where the stand-in SDK is built, where its kernel sources lie and the default
// runtime source, for the tests and the program's defaults. The values are
// defined in one generated source of the build tree, so that no other object
// carries the checkout's folder and another checkout reuses them from the
// compiler cache. Included before every source of a target that links
// stand_in_sdk_paths.

namespace stand_ins::sdk::paths {
extern const char kSdkDirectory[];
extern const char kDeviceDirectory[];
extern const char kDefaultRuntimeSource[];
}  // namespace stand_ins::sdk::paths

#define KORVEL_STAND_IN_SDK_DIR (static_cast<const char*>(::stand_ins::sdk::paths::kSdkDirectory))
#define KORVEL_STAND_IN_DEVICE_DIR (static_cast<const char*>(::stand_ins::sdk::paths::kDeviceDirectory))
#define KORVEL_DEFAULT_RUNTIME_SOURCE (static_cast<const char*>(::stand_ins::sdk::paths::kDefaultRuntimeSource))
