// Dimension-targeted threshold search: bisects a rank into the ascending sorted rough strengths
// until the box-counting dimension measured at that rank is within eps of the target, or five
// bisection steps have been made.
#pragma once

#include <cmath>
#include <cstddef>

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

// `measure(sr)` thresholds at rank sr, counts boxes and returns the dimension. The tolerance test
// is in float with a strict comparison, so NaN or a distance of exactly eps ends the search.
template <typename Measure>
SearchResult thresholdSearch(size_t mSize, float target, float eps, Measure&& measure)
{
    SearchResult s;
    s.begin = 0;
    s.end = static_cast<int>(mSize - 1);
    s.sr = thresholdSearchFirstRank(mSize);
    s.count = 0;
    s.temp = measure(s.sr);
    while (std::fabs(s.temp - target) > eps && s.count <= 4) {
        s.count = s.count + 1;
        if (s.temp > target) {
            s.begin = s.sr;
        } else {
            s.end = s.sr;
        }
        s.sr = static_cast<int>(static_cast<double>(s.begin + s.end) * 0.5);
        s.temp = measure(s.sr);
    }
    return s;
}
