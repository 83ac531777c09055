#pragma once
// The most recent power measurements of a system-on-chip device: a ring of the last
// 100 accepted events and the lowest power seen since the last reset. The runtime
// library feeds it from any thread; one mutex guards every member.

#include <cstdint>
#include <mutex>
#include <vector>

#include <velmo/host_hooks.h>

namespace velmo {

class VELMO_EXPORT PowerMeter {
 public:
  struct PowerEvent {
    int64_t ts;        // in the feeder's time base
    uint32_t voltage;  // microvolts
    uint32_t current;  // milliamperes
  };

  static constexpr size_t kCapacity = 100;

  // The process-wide meter, made on the first call.
  static PowerMeter* get();

  PowerMeter();
  PowerMeter(PowerMeter const&) = delete;
  PowerMeter& operator=(PowerMeter const&) = delete;

  // Keeps the event unless its power is not positive or it is not later than the
  // last reset; the oldest event makes room when the ring is full.
  void log_event(PowerEvent&& event);
  bool has_events();
  // Lowest power accepted since the last reset, in milliwatts; 0 when none.
  float floor();
  // Restarts the floor and refuses events up to ts; kept events stay.
  void reset(long ts);
  // The kept events, oldest first.
  std::vector<PowerEvent> events();

 private:
  PowerEvent* advance(PowerEvent* slot);

  std::vector<PowerEvent> ring;
  PowerEvent* head;
  PowerEvent* tail;
  PowerEvent* last_slot;
  bool full = false;
  float floor_power;
  int64_t since_ts = 0;
  std::mutex mutex;
};

static_assert(sizeof(PowerMeter::PowerEvent) == 16, "PowerEvent is a 16-byte record");

}  // namespace velmo
