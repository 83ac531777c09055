/*
 * Host-side C hooks. panic turns a formatted message into a C++ exception, msleep sleeps through
 * signal interruptions, time_ms reads a monotonic clock, and the watchdog kick does nothing.
 */
#include <velmo/host_hooks.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

extern "C" {

void panic(const char* fmt, ...) {
  char buffer[257];
  va_list args;
  va_start(args, fmt);
  // A message longer than 256 characters is cut to fit. An encoding error or an empty message ends
  // the process.
  const int length = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (length <= 0) std::terminate();
  throw std::runtime_error(buffer);
}

void kick_watchdog() {}

int msleep(unsigned int ms) {
  if (ms == 0) return 0;
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into remaining, so each retry sleeps only what is left.
  while (nanosleep(&remaining, &remaining) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

long time_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000);
}

}  // extern "C"
