#pragma once
// Functions the runtime library expects its host to provide. They are exported with
// C linkage under their plain names.

#define VELMO_EXPORT __attribute__((visibility("default")))

extern "C" {
// Formats at most 256 characters and throws std::runtime_error with them. A message
// that is already complete is passed as panic("%s", text).
[[noreturn]] VELMO_EXPORT void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
VELMO_EXPORT void kick_watchdog();
// Sleeps ms milliseconds, resuming after signals; 0 or an errno value.
VELMO_EXPORT int msleep(unsigned int ms);
// Monotonic milliseconds; only differences between readings mean anything.
VELMO_EXPORT long time_ms();
}
