// The power meter's ring of the last 100 events, its floor and its reset.

#include <gtest/gtest.h>

#include <vector>

#include <velmo/power_meter.h>

namespace velmo {
namespace {

using Event = PowerMeter::PowerEvent;

// Collects the timestamps in the order `events()` returns them, so the ring tests can check both
// which events survive and their order with one vector comparison.
std::vector<int64_t> timestamps(PowerMeter& meter) {
  std::vector<int64_t> ts;
  for (auto const& event : meter.events()) ts.push_back(event.ts);
  return ts;
}

TEST(PowerMeter, NewMeterIsEmpty) {
  PowerMeter meter;
  EXPECT_FALSE(meter.has_events());
  EXPECT_EQ(meter.floor(), 0.0f);
  EXPECT_TRUE(meter.events().empty());
}

TEST(PowerMeter, AcceptedEventSetsTheFloor) {
  PowerMeter meter;
  // Power is voltage / 1000000 × current: 1000000 / 1000000 × 500 = 500, which is the floor
  // expected below.
  meter.log_event({1, 1000000, 500});  // 1 V x 500 mA
  EXPECT_TRUE(meter.has_events());
  EXPECT_EQ(meter.floor(), 500.0f);
  auto events = meter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ts, 1);
  EXPECT_EQ(events[0].voltage, 1000000u);
  EXPECT_EQ(events[0].current, 500u);
}

TEST(PowerMeter, RefusedEvents) {
  const Event refused[] = {
      {5, 0, 500},        // no voltage
      {5, 1000000, 0},    // no current
      {0, 1000000, 500},  // 0 is not after the start timestamp 0
      {-3, 1000000, 500},
  };
  // Each refused event gets a fresh meter, so one accepted case cannot hide a later refusal.
  for (Event const& event : refused) {
    PowerMeter meter;
    meter.log_event(Event(event));
    EXPECT_FALSE(meter.has_events()) << event.ts << " " << event.voltage << " " << event.current;
    EXPECT_EQ(meter.floor(), 0.0f);
  }
}

TEST(PowerMeter, PowerIsComputedInSinglePrecision) {
  PowerMeter meter;
  meter.log_event({1, 1234567, 333});
  // Exact equality holds only because the expected value repeats the same float steps in the same
  // order: divide first, then multiply.
  EXPECT_EQ(meter.floor(), float(1234567) / 1000000.0f * float(333));
}

TEST(PowerMeter, RingKeepsTheLast100Events) {
  PowerMeter meter;
  // Exactly 100 events fill the ring without dropping any; the 101st below evicts the oldest.
  for (int64_t ts = 1; ts <= 100; ++ts) meter.log_event({ts, 1000000, 100});
  std::vector<int64_t> expected;
  for (int64_t ts = 1; ts <= 100; ++ts) expected.push_back(ts);
  EXPECT_EQ(timestamps(meter), expected);

  meter.log_event({101, 1000000, 100});
  expected.erase(expected.begin());
  expected.push_back(101);
  EXPECT_EQ(timestamps(meter), expected);  // 2 to 101
  EXPECT_TRUE(meter.has_events());

  // After 250 events the ring holds the last 100: 250 − 100 + 1 = 151 through 250.
  for (int64_t ts = 102; ts <= 250; ++ts) meter.log_event({ts, 1000000, 100});
  auto events = timestamps(meter);
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front(), 151);
  EXPECT_EQ(events.back(), 250);
}

TEST(PowerMeter, FloorOnlyFallsUntilReset) {
  PowerMeter meter;
  meter.log_event({1, 1000000, 300});
  meter.log_event({2, 1000000, 100});
  // The floor is the minimum power seen so far: 300, then 100, then 200 gives 100.
  meter.log_event({3, 1000000, 200});
  EXPECT_EQ(meter.floor(), 100.0f);
}

TEST(PowerMeter, FloorCoversOverwrittenEvents) {
  PowerMeter meter;
  meter.log_event({1, 1000000, 10});
  // Event 1, at power 10, is evicted once 150 events are logged (the front becomes 51), yet the
  // floor keeps 10.
  for (int64_t ts = 2; ts <= 150; ++ts) meter.log_event({ts, 1000000, 100});
  EXPECT_EQ(timestamps(meter).front(), 51);
  EXPECT_EQ(meter.floor(), 10.0f);
}

TEST(PowerMeter, ResetRestartsTheFloorAndFiltersOldEvents) {
  PowerMeter meter;
  meter.log_event({10, 1000000, 100});
  meter.log_event({20, 1000000, 50});
  // Reset clears the floor but keeps the stored events; from now on an event is accepted only if
  // its timestamp is greater than 50.
  meter.reset(50);
  EXPECT_EQ(meter.floor(), 0.0f);
  EXPECT_TRUE(meter.has_events());
  EXPECT_EQ(timestamps(meter), (std::vector<int64_t>{10, 20}));

  meter.log_event({40, 1000000, 10});  // before the reset timestamp
  meter.log_event({50, 1000000, 10});  // at it
  EXPECT_EQ(timestamps(meter), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(meter.floor(), 0.0f);

  // After reset, 0 acts as "no floor yet", so the first accepted event sets the floor to its own
  // power (300) rather than taking the minimum with 0.
  meter.log_event({60, 1000000, 300});
  EXPECT_EQ(timestamps(meter), (std::vector<int64_t>{10, 20, 60}));
  EXPECT_EQ(meter.floor(), 300.0f);
}

TEST(PowerMeter, ResetToANegativeTimestampAcceptsZero) {
  PowerMeter meter;
  meter.reset(-1);
  // Timestamp 0 is accepted here because 0 is greater than the reset timestamp −1.
  meter.log_event({0, 1000000, 1});
  EXPECT_TRUE(meter.has_events());
}

TEST(PowerMeter, OneProcessWideMeter) {
  EXPECT_NE(PowerMeter::get(), nullptr);
  EXPECT_EQ(PowerMeter::get(), PowerMeter::get());
}

}  // namespace
}  // namespace velmo
