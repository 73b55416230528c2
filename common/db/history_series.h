#pragma once
// The regular value series of a history read: the rows of a point (time, value) turned into one
// value per step of the period over a time window, each step repeating the value in force. Used by
// the history reads of the data engine's and the logic engine's common access objects.
#include <cstdint>
#include <string>
#include <vector>

namespace Zaftdatalink {

// One history row: its time in milliseconds since the epoch and its value text.
struct CHistorySample {
  int64_t ms = 0;
  std::wstring value;
};

// Rounded toward minus and plus infinity (b != 0).
int64_t FloorDiv(int64_t a, int64_t b);
int64_t CeilDiv(int64_t a, int64_t b);

// "v1,v2,…," over the samples (ascending by time): every sample, then the steps sample + k * stepMs
// (k >= 1) before the next sample or, after the last one, up to the first step at or after endMs,
// each repeating the sample's value. Only the values whose times lie in [lowMs, highMs] are written;
// the steps are counted, never stored, so a far end costs only its output. stepMs > 0.
std::wstring BuildHistorySeries(const std::vector<CHistorySample>& samples, int64_t stepMs, int64_t lowMs,
                                int64_t highMs, int64_t endMs);

}  // namespace Zaftdatalink
