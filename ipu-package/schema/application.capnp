@0xe54d11455850f7fe;
# The package file: one Application message. Field numbers fix every offset:
# fields are placed in number order, each in the first free slot of its size.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu_package::schema");

using Profile = import "profile.capnp";

# 2 data words: formatVersion 0, tileMemoryBase 4, tileMemorySize 8,
# contentDigestKind 12; 13 pointers.
struct Application {
  formatVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  tiles @5 :List(TileImage);
  inputs @6 :List(Binding);
  outputs @7 :List(Binding);
  weights @8 :List(Binding);
  hostExchange @9 :HostExchange;
  entryPoints @10 :List(EntryPoint);
  deviceConfigWrites @11 :List(DeviceConfigWrite);
  profileTiles @12 :List(Profile.TileProfilePlan);
  debugSymbols @13 :List(DebugSymbol);
  debugRegions @14 :List(DebugRegion);
  # Added after the first packages, which lack both and are read without a
  # check. The digest is the SHA-256 of the framed file with these 32 bytes
  # zero; kind 1 says a digest is recorded, so damage that drops the digest
  # pointer still leaves a package that is refused.
  contentDigest @15 :Data;
  contentDigestKind @16 :UInt32;
}

struct TileImage {
  physicalTile @0 :UInt32;
  entryAddress @1 :UInt32;
  reserved @2 :UInt32;
  completionAddress @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  flags @2 :UInt32;
  data @3 :Data;
}

struct Binding {
  name @0 :Text;
  elementType @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  physicalTile @0 :UInt32;
  address @1 :UInt32;
  offset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachedPages @4 :List(UInt32);
  calls @5 :List(HostCall);
}

# 2 data words: id 0, size 8.
struct HostPage {
  id @0 :UInt32;
  size @1 :UInt64;
}

# 2 data words: command 0, phases 4, invocations 8 (stored XOR its default 1).
struct HostCall {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  invocations @3 :UInt32 = 1;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

# 4 data words: page 0, pageOffset 8, dataOffset 16, size 24.
struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  dataOffset @2 :UInt64;
  size @3 :UInt64;
}

struct EntryPoint {
  name @0 :Text;
  value0 @1 :UInt32;
  value1 @2 :UInt32;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}

struct DebugSymbol {
  name @0 :Text;
  address @1 :UInt32;
}

struct DebugRegion {
  name @0 :Text;
  physicalTile @1 :UInt32;
  start @2 :UInt32;
  size @3 :UInt32;
}
