/*
 * Keeps the latest power readings in a fixed ring, shared process-wide through get() and guarded
 * by one mutex. log_event drops readings without positive power or not after the reset timestamp,
 * tracks the lowest power, and once full overwrites the oldest; events() copies readings oldest
 * first.
 */
#include <velmo/power_meter.h>

#include <limits>
#include <memory>

namespace velmo {

namespace {

constexpr float kNoFloor = std::numeric_limits<float>::max();

// Milliwatts: microvolts to volts first, then times milliamperes, in single precision.
float power_of(PowerMeter::PowerEvent const& event) {
  return float(event.voltage) / 1000000.0f * float(event.current);
}

}  // namespace

PowerMeter* PowerMeter::get() {
  static std::unique_ptr<PowerMeter> meter(new PowerMeter());
  return meter.get();
}

PowerMeter::PowerMeter()
    : ring(kCapacity, PowerEvent{0, 0, 0}),
      head(ring.data()),
      tail(ring.data()),
      last_slot(ring.data() + kCapacity),
      floor_power(kNoFloor) {}

PowerMeter::PowerEvent* PowerMeter::advance(PowerEvent* slot) {
  ++slot;
  return slot == last_slot ? ring.data() : slot;
}

void PowerMeter::log_event(PowerEvent&& event) {
  std::lock_guard<std::mutex> lock(mutex);
  const float power = power_of(event);
  // The negated comparison also drops a NaN power.
  if (!(power > 0) || event.ts <= since_ts) return;
  if (power < floor_power) floor_power = power;
  *head = event;
  // The write above replaced the oldest event, so the oldest moves on one slot.
  if (full) tail = advance(tail);
  head = advance(head);
  // Equal positions after a write mean full; without the flag they mean empty.
  full = head == tail;
}

bool PowerMeter::has_events() {
  std::lock_guard<std::mutex> lock(mutex);
  return full || head != tail;
}

float PowerMeter::floor() {
  std::lock_guard<std::mutex> lock(mutex);
  return floor_power == kNoFloor ? 0.0f : floor_power;
}

void PowerMeter::reset(long ts) {
  std::lock_guard<std::mutex> lock(mutex);
  floor_power = kNoFloor;
  since_ts = ts;
}

std::vector<PowerMeter::PowerEvent> PowerMeter::events() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<PowerEvent> kept;
  if (!full && head == tail) return kept;
  kept.reserve(kCapacity);
  const PowerEvent* slot = tail;
  // A do-while, because a full ring starts with tail equal to head.
  do {
    kept.push_back(*slot);
    if (++slot == last_slot) slot = ring.data();
  } while (slot != head);
  return kept;
}

}  // namespace velmo
