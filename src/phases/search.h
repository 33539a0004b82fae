// SPDX-License-Identifier: Apache-2.0
// Dimension-targeted threshold search: bisects a rank into the ascending sorted rough strengths
// until the box-counting dimension measured at that rank is within eps of the target, or five
// bisection steps have been made.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

struct SearchResult {
    int begin;
    int end;
    int sr;
    int count;
    float temp;
};

// Slope of the line through (ln 1/8, ln count8) and (ln 1/4, ln count4), as the line fit gives it.
float dimensionFromCounts(int count8, int count4);

// The rank of a search's first measurement: three quarters of the way up mSize ranks.
inline int thresholdSearchFirstRank(size_t mSize) { return static_cast<int>(static_cast<double>(mSize) * 0.75); }

// The rank a bisection step measures next, between the bounds begin and end.
inline int thresholdSearchMidRank(int begin, int end)
{
    return static_cast<int>(static_cast<double>(begin + end) * 0.5);
}

// `measure(sr)` thresholds at rank sr, counts boxes and returns the dimension; a measure that
// takes the search's state instead gets it with s.sr the rank to measure and s.begin, s.end the
// bounds it lies between. The tolerance test is in float with a strict comparison, so NaN or a
// distance of exactly eps ends the search.
template <typename Measure>
SearchResult thresholdSearch(size_t mSize, float target, float eps, Measure&& measure)
{
    auto measureAt = [&](const SearchResult& s) {
        if constexpr (std::is_invocable_v<Measure&, const SearchResult&>) {
            return measure(s);
        } else {
            return measure(s.sr);
        }
    };
    SearchResult s;
    s.begin = 0;
    s.end = static_cast<int>(mSize - 1);
    s.sr = thresholdSearchFirstRank(mSize);
    s.count = 0;
    s.temp = measureAt(s);
    while (std::fabs(s.temp - target) > eps && s.count <= 4) {
        s.count = s.count + 1;
        if (s.temp > target) {
            s.begin = s.sr;
        } else {
            s.end = s.sr;
        }
        s.sr = thresholdSearchMidRank(s.begin, s.end);
        s.temp = measureAt(s);
    }
    return s;
}

// Every rank the search can measure in its next `steps` measurements, the first being at sr
// between begin and end: sr, then the ranks after each way the search can turn, breadth first.
inline std::vector<int> thresholdSearchRanksAhead(int begin, int end, int sr, int steps)
{
    struct Node {
        int begin, end, sr;
    };
    std::vector<Node> level{{begin, end, sr}};
    std::vector<int> ranks;
    for (int step = 0; step < steps && !level.empty(); ++step) {
        std::vector<Node> next;
        for (const Node& n : level) {
            ranks.push_back(n.sr);
            next.push_back({n.sr, n.end, thresholdSearchMidRank(n.sr, n.end)});     // above the target
            next.push_back({n.begin, n.sr, thresholdSearchMidRank(n.begin, n.sr)}); // at or below it
        }
        level = std::move(next);
    }
    return ranks;
}
