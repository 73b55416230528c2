/*
 * Works out by arithmetic how many steps of each sample fall into the window, then writes the
 * value that many times.
 */
#include "common/db/history_series.h"

#include <algorithm>

namespace Zaftdatalink {

// Division truncates toward zero, so a remainder with differing signs takes one off: -7 / 2 gives
// -3, corrected to -4.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

std::wstring BuildHistorySeries(const std::vector<CHistorySample>& samples, int64_t stepMs, int64_t lowMs,
                                int64_t highMs, int64_t endMs) {
  std::wstring out;
  auto appendTimes = [&](const std::wstring& value, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      out += value;
      out += L',';
    }
  };
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int64_t base = samples[i].ms;
    if (base >= lowMs && base <= highMs) appendTimes(samples[i].value, 1);
    // Largest k of the filled steps base + k * step.
    int64_t lastK;
    if (i + 1 < samples.size()) {
      const int64_t next = samples[i + 1].ms;
      // The step that meets the next sample is left out: a gap of 3000 with step 1000 gives 2999 /
      // 1000 = 2.
      lastK = next > base ? (next - base - 1) / stepMs : 0;
    } else {
      // One step more than before endMs: 2500 away with step 1000 gives 2 + 1 = 3.
      lastK = endMs > base ? (endMs - base - 1) / stepMs + 1 : 0;
    }
    // Starts at 1 because k = 0 is the sample itself, handled above.
    const int64_t firstInRange = std::max<int64_t>(1, CeilDiv(lowMs - base, stepMs));
    const int64_t lastInRange = std::min(lastK, FloorDiv(highMs - base, stepMs));
    if (lastInRange >= firstInRange) appendTimes(samples[i].value, lastInRange - firstInRange + 1);
  }
  return out;
}

}  // namespace Zaftdatalink
