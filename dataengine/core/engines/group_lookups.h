#pragma once
// The look-ups of the engine groupings: each returns the index (from 0) of the first matching
// record, or the number of records when none matches. Texts compare exactly (case-sensitive).
//
// The record types only need the members the match uses: first and second (pairs), third
// (triples), count (counted pairs).
#include <cstddef>
#include <string>
#include <vector>

// The text in the list (both taken by value, as the groupings pass them).
inline std::size_t IsExistInVec(std::wstring text, std::vector<std::wstring> list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return i;
  }
  return list.size();
}

template <class PairRecord>
std::size_t FindPair(const std::vector<PairRecord>& records, const std::wstring& first, const std::wstring& second) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].first == first && records[i].second == second) return i;
  }
  return records.size();
}

// A match also needs its count below limit; the count of the match is incremented.
template <class CountedRecord>
std::size_t FindCountedPair(std::vector<CountedRecord>& records, const std::wstring& first, const std::wstring& second,
                            int limit) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].first == first && records[i].second == second && records[i].count < limit) {
      ++records[i].count;
      return i;
    }
  }
  return records.size();
}

template <class TripleRecord>
std::size_t FindTriple(const std::vector<TripleRecord>& records, const std::wstring& first, const std::wstring& second,
                       const std::wstring& third) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].first == first && records[i].second == second && records[i].third == third) return i;
  }
  return records.size();
}
