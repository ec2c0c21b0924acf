/*
 * Checks the texts that exchange errors and receive events produce, and how an error's variant is
 * queried. Errors are built from their variants and compared through message(), the fmt formatter
 * and the debug form; receive events are compared by debug form, and their kinds are sorted by the
 * Pic and Xpic predicates.
 */
#include "ipu-exchange/error.h"

#include <gtest/gtest.h>

#include "ipu-exchange/records.h"
#include "support/error.h"
#include "support/debug.h"

namespace {

using ipu_exchange::ExchangeError;

TEST(ExchangeError, EveryVariantDisplaysItsMessage) {
  const std::pair<ExchangeError, std::string> cases[] = {
      {{ExchangeError::ValidationBudgetExceeded{}}, "exchange incremental-encoding work budget exhausted"},
      {{ExchangeError::Tile{1472}}, "logical tile 1472 is out of range"},
      {{ExchangeError::DuplicateTile{}}, "exchange endpoints must be distinct"},
      {{ExchangeError::Count{0}}, "exchange count 0 is outside 1..=4148"},
      {{ExchangeError::ReceiverSet{}}, "invalid multicast receiver set"},
      {ExchangeError::schedule("sender payload"), "exchange schedule is not encodable: sender payload"},
      {{ExchangeError::PlanOffsetRange{5000, 4095}},
       "exchange event offset 5000 cycles from the phase-entry sync exceeds the encodable maximum of 4095 cycles"},
      {{ExchangeError::Address{0x4c012}}, "tile address 0x4c012 is not encodable"},
      {{ExchangeError::HostPacket{}}, "host exchange address or length is not encodable"},
  };
  // The formatter has to give the same text as message(), so code that logs an error through fmt
  // and code that reads its message agree.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(ExchangeError, DebugFormAndReason) {
  const auto e = ExchangeError::schedule("sender payload");
  EXPECT_TRUE(e.is<ExchangeError::Schedule>());
  // The pointer is asserted before the next line dereferences it. Asking for a variant the error
  // does not hold gives null, as the Count error below shows.
  ASSERT_NE(e.get<ExchangeError::Schedule>(), nullptr);
  EXPECT_EQ(e.get<ExchangeError::Schedule>()->reason, "sender payload");
  EXPECT_EQ(ExchangeError{ExchangeError::Count{3}}.get<ExchangeError::Schedule>(), nullptr);
  EXPECT_EQ(support::debug(e), "Schedule(\"sender payload\")");
  EXPECT_EQ(support::debug(ExchangeError{ExchangeError::PlanOffsetRange{1, 2}}),
            "PlanOffsetRange { cycles: 1, maximum: 2 }");
  EXPECT_EQ(support::debug(ExchangeError{ExchangeError::HostPacket{}}), "HostPacket");
}

TEST(ExchangeRecords, DebugForms) {
  using ipu_exchange::ReceiveEvent;
  using ipu_exchange::ReceiveEventKind;
  // The debug form prints the word in decimal: 0x436080A7 is 1130397863.
  EXPECT_EQ(support::debug(ReceiveEvent::base_write(13, 0x436080A7, 6)),
            "ReceiveEvent { cycle: 13, word: 1130397863, kind: BaseWrite(6) }");
  EXPECT_EQ(support::debug(ReceiveEvent::control(2, 5, ReceiveEventKind::PairedPointer)),
            "ReceiveEvent { cycle: 2, word: 5, kind: PairedPointer }");
  // The predicates are found through their argument's namespace, since only the two type names are
  // imported. Pairing alone does not decide the stream: PairedTeardown is Xpic, PairedPointer is
  // not. BaseWrite belongs to neither.
  EXPECT_TRUE(is_xpic_kind(ReceiveEventKind::PairedTeardown));
  EXPECT_FALSE(is_xpic_kind(ReceiveEventKind::PairedPointer));
  EXPECT_TRUE(is_pic_kind(ReceiveEventKind::Format));
  EXPECT_FALSE(is_pic_kind(ReceiveEventKind::BaseWrite));
  EXPECT_FALSE(is_xpic_kind(ReceiveEventKind::BaseWrite));
}

}  // namespace
