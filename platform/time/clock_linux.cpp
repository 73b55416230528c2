// The real clock: wall time through clock_gettime/localtime_r, intervals through CLOCK_MONOTONIC.
#include <time.h>

#include "platform/time/clock.h"

namespace platform::time {

namespace {

class CRealClock final : public IClock {
 public:
  SystemTime LocalNow() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
      return FromEpochMs(static_cast<int64_t>(now.tv_sec) * 1000);
    }
    return MakeSystemTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          // A leap second (tm_sec 60) is shown as the last second of the minute.
                          local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(now.tv_nsec / 1'000'000));
  }

  int64_t UnixSeconds() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
  }

  int64_t MonotonicMs() const override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  }
};

}  // namespace

IClock& SystemClock() {
  static CRealClock clock;
  return clock;
}

}  // namespace platform::time
