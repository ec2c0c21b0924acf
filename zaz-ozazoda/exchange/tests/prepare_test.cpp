/*
 * Exercises the step that turns logical exchanges between placed values into transfers with
 * concrete addresses and word counts. PhaseFixture gathers a tile graph and a placement: values
 * are added first, exchanges refer to them, and the projected program is what the tested functions
 * read. Where a repeat feeds its body from a sequence of values, repeat_source_bases first works
 * out one address per iteration, and its result is handed to prepare_phase; phases without repeats
 * pass an empty map. Errors are compared by message or kind, and a failing phase must also leave a
 * log event.
 */
#include "zaz-ozazoda/exchange/prepare.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::exchange {
namespace {

using namespace place::fixture;
using low::BlockValueId;
using low::ShardDefinition;

// A tile graph under construction with the addresses of its placed values.
struct PhaseFixture {
  low::TileGraph graph;
  place::Placement placement;

  PhaseFixture() { graph.tile_count = 4; }

  // Passing no address leaves the value out of the placement altogether, which is how the tests
  // produce an unplaced shard. The default definition gives the value storage of its own; aliases
  // are passed in explicitly.
  BlockValueId value(std::uint32_t bytes, std::uint16_t tile, std::optional<std::uint32_t> address,
                     ShardDefinition definition = ShardDefinition::staging()) {
    const auto id = add_bytes(graph, bytes, tile, definition);
    if (address) placement.addresses[id] = *address;
    return id;
  }
  // Each view covers a whole value and is built from the graph, so the source and destinations
  // must have been added to it beforehand. An empty destination list is allowed here, since one
  // failure case depends on it.
  low::LogicalExchange whole_exchange(BlockValueId source, std::vector<BlockValueId> destinations) {
    std::vector<low::ShardView> views;
    for (const auto d : destinations) views.push_back(whole(graph, d));
    return low::fixture::exchange(whole(graph, source), std::move(views));
  }
  low::LowProgram program() const { return project(graph); }
};

TEST(PrepareTransfer, ChunksOfAtMost4148WordsThatCoalescingKeepsApart) {
  PhaseFixture f;
  // 16596 bytes are 4149 words, one more than a chunk may hold. The remainder of one word starts
  // 4148 * 4 = 16592 bytes into both source and destination. The two chunks are contiguous on both
  // sides, yet must not be merged again.
  const auto source = f.value(16596, 0, 0x60000);
  const auto destination = f.value(16596, 1, 0x70000);
  add_phase(f.graph, {f.whole_exchange(source, {destination})});
  const auto program = f.program();
  const auto transfers = prepare_phase(program, f.placement, program.graph->exchange_phases[0], {});
  ASSERT_TRUE(transfers) << transfers.error().message();
  ASSERT_EQ(transfers->size(), 2u);
  EXPECT_EQ((*transfers)[0].words, 4148u);
  EXPECT_EQ((*transfers)[1].words, 1u);
  EXPECT_EQ((*transfers)[1].source_addresses, std::vector<std::uint32_t>{0x60000 + 16592});
  EXPECT_EQ((*transfers)[1].source_offset, 16592u);
  EXPECT_EQ((*transfers)[1].destinations, (std::vector<TransferDestination>{{1, 0x70000 + 16592}}));
  EXPECT_EQ((*transfers)[0].source, 0u);
  EXPECT_EQ((*transfers)[0].source_value, source);
  EXPECT_EQ((*transfers)[0].source_elements, effective_memory_elements(0x60000, 4148));
}

TEST(PrepareTransfer, DestinationSpansCutTheChunks) {
  PhaseFixture f;
  const auto source = add_value(f.graph, {{axis(0, 4, 4)}, tensor::Precision::f32(), tensor::ElementOrder::row_major(),
                                          ShardDefinition::staging(), 0});
  const auto destination = add_value(f.graph, {{axis(0, 2, 2), axis(1, 4, 4)}, tensor::Precision::f32(),
                                               tensor::ElementOrder::row_major(), ShardDefinition::staging(), 1});
  f.placement.addresses[source] = 0x60000;
  f.placement.addresses[destination] = 0x70000;
  low::ShardView corner = whole(f.graph, destination);
  // Narrowing the second axis to 2 of 4 columns leaves a gap in the destination. A row is 4 * 4 =
  // 16 bytes, so the view covers bytes 0 to 7 and 16 to 23, while the source is read without a
  // gap. The second transfer therefore reads from 0x60008 but writes to 0x70010.
  corner.extents[1].logical_end = corner.extents[1].physical_end = 2;
  add_phase(f.graph, {low::fixture::exchange(whole(f.graph, source), {corner})});
  const auto program = f.program();
  const auto transfers = prepare_phase(program, f.placement, program.graph->exchange_phases[0], {});
  ASSERT_TRUE(transfers) << transfers.error().message();
  ASSERT_EQ(transfers->size(), 2u);
  EXPECT_EQ((*transfers)[0].words, 2u);
  EXPECT_EQ((*transfers)[1].destinations[0].address, 0x70010u);
  EXPECT_EQ((*transfers)[1].source_addresses[0], 0x60008u);
}

TEST(PrepareTransfer, FailuresInTheirOrder) {
  struct Case {
    const char* name;
    // Building is deferred so that each case adds its values to a fresh fixture and no placement
    // carries over from the case before.
    std::function<low::LogicalExchange(PhaseFixture&)> build;
    std::string message;
  };
  // Each case expects one exact message, so a case with two defects also pins which check comes
  // first. The six-byte case has equal sizes on both sides and gets past the byte count
  // comparison, but 6 is not a multiple of the 4-byte word.
  const std::vector<Case> cases = {
      {"unplaced source beats a broken destination",
       [](PhaseFixture& f) {
         // The destination is a read-only alias, which is an error by itself in the next case.
         // Here the missing source address has to be reported instead.
         const auto s = f.value(16, 0, std::nullopt);
         const auto d = f.value(16, 1, 0x60000);
         const auto alias = f.value(16, 1, 0x60000, ShardDefinition::alias(d));
         return f.whole_exchange(s, {alias});
       },
       "exchange refers to an unplaced shard"},
      {"read-only alias destination",
       [](PhaseFixture& f) {
         const auto s = f.value(16, 0, 0x60000);
         const auto d = f.value(16, 1, 0x60000);
         return f.whole_exchange(s, {f.value(16, 1, 0x60000, ShardDefinition::alias(d))});
       },
       "exchange destination is not writable"},
      {"no destinations",
       [](PhaseFixture& f) { return f.whole_exchange(f.value(16, 0, 0x60000), {}); },
       "exchange source and destination byte counts differ"},
      {"different byte counts",
       [](PhaseFixture& f) { return f.whole_exchange(f.value(16, 0, 0x60000), {f.value(20, 1, 0x60000)}); },
       "exchange source and destination byte counts differ"},
      {"span of six bytes",
       [](PhaseFixture& f) { return f.whole_exchange(f.value(6, 0, 0x60000), {f.value(6, 1, 0x60000)}); },
       "exchange payload is not a nonempty whole number of words"},
      {"address beyond 32 bits",
       [](PhaseFixture& f) {
         // Only 4096 bytes lie between 0xFFFFF000 and the 32-bit limit, so a source of 16596 bytes
         // runs past it.
         return f.whole_exchange(f.value(16596, 0, 0xFFFFF000), {f.value(16596, 1, 0x60000)});
       },
       "exchange address arithmetic overflowed"},
      {"destination on another tile than its storage",
       [](PhaseFixture& f) {
         // The alias claims tile 1 while the value that owns its storage lives on tile 2. It is
         // writable, so the rejection comes from the tile mismatch and not from the check for
         // read-only destinations.
         const auto far = f.value(16, 2, 0x60000);
         return f.whole_exchange(f.value(16, 0, 0x60000), {f.value(16, 1, 0x60000, ShardDefinition::writable_alias(far))});
       },
       "view extents are not a valid subset of the shard"},
  };
  for (const Case& c : cases) {
    PhaseFixture f;
    const auto e = c.build(f);
    const auto transfers = prepare_transfer(f.program(), f.placement, e);
    ASSERT_FALSE(transfers) << c.name;
    EXPECT_EQ(transfers.error().message(), c.message) << c.name;
  }

  // Counterpart to the read-only alias case: the same layout passes once the alias is declared
  // writable and shares the tile of its storage.
  PhaseFixture f;
  const auto d = f.value(16, 1, 0x60000);
  const auto writable = f.value(16, 1, 0x60000, ShardDefinition::writable_alias(d));
  EXPECT_TRUE(prepare_transfer(f.program(), f.placement, f.whole_exchange(f.value(16, 0, 0x61000), {writable})));
}

TEST(PreparePhase, KeepsExchangeOrderAndLogsEachFailure) {
  PhaseFixture f;
  std::vector<low::LogicalExchange> exchanges;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Payloads of 16 bytes lie 0x100 apart at the source and 0x200 apart at the destination, so no
    // two are adjacent and forty exchanges stay forty transfers. The increasing source addresses
    // also reveal any change of order.
    exchanges.push_back(f.whole_exchange(f.value(16, 0, 0x60000 + 0x100 * i), {f.value(16, 1, 0x70000 + 0x200 * i)}));
  }
  add_phase(f.graph, exchanges);
  // Appended after the first phase was added, so only the second phase holds the unplaced source.
  // It follows forty valid exchanges, which gives it index 40, the number expected in the log
  // event.
  exchanges.push_back(f.whole_exchange(f.value(16, 2, std::nullopt), {f.value(16, 3, 0x60000)}));
  add_phase(f.graph, exchanges, 7);
  const auto program = f.program();

  const auto transfers = prepare_phase(program, f.placement, program.graph->exchange_phases[0], {});
  ASSERT_TRUE(transfers);
  ASSERT_EQ(transfers->size(), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ((*transfers)[i].source_addresses[0], 0x60000 + 0x100 * i);

  // The capture has to exist before the failing call, or the event would not be recorded.
  support::log::Capture capture;
  const auto failed = prepare_phase(program, f.placement, program.graph->exchange_phases[1], {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExchangeLoweringError::UnplacedShard>());
  const auto events = capture.find("failed to prepare logical exchange transfer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Error);
  EXPECT_EQ(events[0].target, "zaz_ozazoda::exchange");
  EXPECT_EQ(events[0].field("phase"), "1");
  EXPECT_EQ(events[0].field("transfer"), "40");
  for (const char* name : {"provenance", "source", "source_storage", "order", "destinations", "error"}) {
    EXPECT_TRUE(events[0].field(name)) << name;
  }
  // Two fields are checked by value and six by presence, which makes eight; an additional field in
  // the event fails this test.
  EXPECT_EQ(events[0].fields.size(), 8u);
}

TEST(RepeatSourceBases, IteratedArgumentsAndTheirShiftedAliases) {
  PhaseFixture f;
  const auto m0 = f.value(256, 0, 0x60000);
  const auto m1 = f.value(256, 0, 0x61000);
  const auto argument = f.value(256, 0, 0x60000);
  // The alias starts 64 bytes, or 0x40, into the argument. Its per-iteration addresses follow from
  // the argument's: 0x60000 + 0x40 and 0x61000 + 0x40.
  const auto shifted = f.value(64, 0, std::nullopt, ShardDefinition::shifted_alias(argument, 64));
  f.placement.addresses[shifted] = 0x60040;
  const auto plain = f.value(64, 0, 0x62000);
  auto binding = empty_binding(0);
  // The argument stands for m0 in the first iteration and m1 in the second. Its own placed address
  // must equal that of m0.
  binding.iterated.push_back({{m0, m1}, argument});
  f.graph.schedule.operations.push_back(repeat(2, {}, {binding}));
  const auto destination = f.value(64, 1, 0x70000);
  const auto destination2 = f.value(64, 1, 0x71000);
  add_phase(f.graph, {f.whole_exchange(shifted, {destination}), f.whole_exchange(plain, {destination2})});
  const auto program = f.program();

  const auto bases = repeat_source_bases(program, f.placement);
  ASSERT_TRUE(bases) << bases.error().message();
  EXPECT_EQ(bases->at(argument), (std::vector<std::uint32_t>{0x60000, 0x61000}));
  EXPECT_EQ(bases->at(shifted), (std::vector<std::uint32_t>{0x60040, 0x61040}));
  // A value that no repeat binds gets no entry, and its transfer below keeps the single placed
  // address.
  EXPECT_FALSE(bases->contains(plain));

  const auto transfers = prepare_phase(program, f.placement, program.graph->exchange_phases[0], *bases);
  ASSERT_TRUE(transfers) << transfers.error().message();
  ASSERT_EQ(transfers->size(), 2u);
  EXPECT_EQ((*transfers)[0].source_addresses, (std::vector<std::uint32_t>{0x60040, 0x61040}));
  EXPECT_EQ((*transfers)[0].source_elements, (std::vector<ExchangeMemoryElement>{{false, 0x18}}));
  EXPECT_EQ((*transfers)[1].source_addresses, std::vector<std::uint32_t>{0x62000});

  // The bases were computed earlier and still begin with 0x60040, so the changed placement now
  // contradicts them. Going on would encode an address that the first iteration does not use.
  f.placement.addresses[shifted] = 0x60080;  // not where the first iteration reads
  const auto moved = prepare_phase(program, f.placement, program.graph->exchange_phases[0], *bases);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "structured-repeat exchange incompatibility: argument address differs from its first sequence member");
}

TEST(RepeatSourceBases, ArgumentBoundToTwoSequences) {
  PhaseFixture f;
  const auto m0 = f.value(16, 0, 0x60000);
  const auto m1 = f.value(16, 0, 0x61000);
  const auto argument = f.value(16, 0, 0x60000);
  auto first = empty_binding(0);
  first.iterated.push_back({{m0, m1}, argument});
  auto second = empty_binding(0);
  // Same members in the opposite order: the first binding gives 0x60000 then 0x61000, the second
  // 0x61000 then 0x60000. One argument cannot follow both, so the order counts and not just the
  // set of members.
  second.iterated.push_back({{m1, m0}, argument});
  f.graph.schedule.operations.push_back(repeat(2, {}, {first}));
  f.graph.schedule.operations.push_back(repeat(2, {}, {second}));
  const auto bases = repeat_source_bases(f.program(), f.placement);
  ASSERT_FALSE(bases);
  EXPECT_EQ(bases.error().message(),
            "structured-repeat exchange incompatibility: argument has inconsistent sequence bindings");

  PhaseFixture unplaced;
  const auto member = unplaced.value(16, 0, std::nullopt);
  auto binding = empty_binding(0);
  // The argument itself has an address, so the error must come from looking up the sequence
  // member.
  binding.iterated.push_back({{member}, unplaced.value(16, 0, 0x60000)});
  unplaced.graph.schedule.operations.push_back(repeat(1, {}, {binding}));
  const auto missing = repeat_source_bases(unplaced.program(), unplaced.placement);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ExchangeLoweringError::UnplacedShard>());
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
