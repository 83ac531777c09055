/*
 * Checks the host hooks. panic formats printf-style and throws std::runtime_error, keeping at most
 * 256 characters, and it terminates the process when the text is empty. msleep sleeps its full
 * time even when a signal arrives, time_ms gives elapsed milliseconds, and kick_watchdog can be
 * called without effect.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>

#include <velmo/host_hooks.h>

namespace {

// Returns what panic threw, or a marker if it returned.
std::string panic_text(const char* fmt, int a, int b) {
  try {
    panic(fmt, a, b);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace

TEST(HostHooks, PanicThrowsFormattedText) {
  EXPECT_EQ(panic_text("%d cannot fit in a %d bits signed integer", 5, 2),
            "5 cannot fit in a 2 bits signed integer");
}

TEST(HostHooks, PanicKeepsFirst256Characters) {
  const std::string long_text(300, 'x');
  try {
    panic("%s", long_text.c_str());
    FAIL() << "panic returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), long_text.substr(0, 256));
  }
}

TEST(HostHooks, PanicTakesReadyMadeMessagesAsArgument) {
  try {
    // The text goes in as an argument, not as the format, so its % signs are not read as
    // conversions.
    panic("%s", "100% done %d");
    FAIL() << "panic returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "100% done %d");
  }
}

TEST(HostHooksDeathTest, EmptyPanicTerminates) {
  // The threadsafe style re-runs the test in a fresh process, so the process that dies is not the
  // one that runs the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const char* empty = "";
        panic("%s", empty);
      },
      "");
}

TEST(HostHooks, MsleepZeroReturnsAtOnce) {
  const long before = time_ms();
  EXPECT_EQ(msleep(0), 0);
  EXPECT_LT(time_ms() - before, 5);
}

extern "C" void ignore_signal(int) {}

TEST(HostHooks, MsleepResumesAfterSignal) {
  // sa_flags stays zero (no SA_RESTART), so SIGUSR1 cuts the underlying sleep short 50 ms in.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(sleeper, SIGUSR1);
  });
  const long before = time_ms();
  // msleep must still return 0 and keep sleeping, so the total is at least 200 ms.
  EXPECT_EQ(msleep(200), 0);
  const long elapsed = time_ms() - before;
  interrupter.join();
  // Restores the previous handler so that later tests see SIGUSR1 as before.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(elapsed, 200);
}

TEST(HostHooks, TimeMsIsMonotonic) {
  const long a = time_ms();
  msleep(20);
  const long b = time_ms();
  EXPECT_GE(b - a, 20);
  EXPECT_LT(b - a, 1000);
  kick_watchdog();  // does nothing, must not throw
}
