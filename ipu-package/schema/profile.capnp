@0xdb58490ccb29f1e3;
# The profile records, shared by the package file and the profile report file.
# Field numbers fix every offset: fields are placed in number order, each in
# the first free slot of its size.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu_package::schema");

enum ProfileStepKind {
  exchange @0;
  compute @1;
  sync @2;
  idle @3;
}

enum ExchangeActivityKind {
  send @0;
  receive @1;
  partnerBusy @2;
}

struct MetadataEntry {
  key @0 :Text;
  value @1 :Text;
}

# 2 data words: kind at 0, destinations at 2, startCycle at 4, endCycle at 8, paired at bit 96.
struct ExchangeActivity {
  kind @0 :ExchangeActivityKind;
  destinations @1 :UInt16;
  startCycle @2 :UInt32;
  endCycle @3 :UInt32;
  paired @4 :Bool;
}

# 3 data words: index 0, work 4, repeat 8, kind 12 (16 bits), exchangeCycles 16.
struct ProfileStep {
  index @0 :UInt32;
  work @1 :UInt32;
  repeat @2 :UInt32;
  kind @3 :ProfileStepKind;
  exchangeCycles @4 :UInt32;
  operation @5 :Text;
  label @6 :Text;
  metadata @7 :List(MetadataEntry);
  exchange @8 :List(ExchangeActivity);
}

# 1 data word: tile at 0.
struct TileProfilePlan {
  tile @0 :UInt32;
  steps @1 :List(ProfileStep);
}

# The profile report file's root. 2 data words: formatVersion 0, clockHz 8.
struct Profile {
  formatVersion @0 :UInt32;
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}

struct TileProfile {
  tile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample {
  startCycle @0 :UInt32;
  endCycle @1 :UInt32;
  step @2 :ProfileStep;
}
