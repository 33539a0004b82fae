// SPDX-License-Identifier: Apache-2.0
// Values at a few ranks of the rough strengths in ascending radix order, from histograms of their
// keys, without sorting them: plain C++, the same on every processor. See RankHistogram in
// host_fast.h.
#include "backends/fused_host/host_fast.h"

#include "runtime/host_parallel.h"
#include "runtime/radix_key.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr size_t kBins = size_t(1) << 16;
// Keys a chunk of a histogram pass counts at least: enough to outweigh handing it to a worker.
constexpr long long kKeysPerChunk = 1 << 16;

// binStart[b]: how many keys of values have upper 16 bits below b, for b = 0..2^16. Counted per
// thread (fresh memory costs its first touch, so there is one count table per thread that takes
// part, not per chunk), then summed.
void upperBinStarts(const float* values, size_t count, std::vector<uint32_t>& binStart)
{
    PerThread<std::vector<uint32_t>> counts([] { return std::vector<uint32_t>(kBins, 0); });
    parallelChunks(0, static_cast<long long>(count), kKeysPerChunk, [&](long long i0, long long i1) {
        uint32_t* mine = counts.local().data();
        for (long long i = i0; i < i1; ++i) ++mine[radixKey(values[i]) >> 16];
    });
    binStart.assign(kBins + 1, 0);
    for (const std::vector<uint32_t>& mine : counts)
        for (size_t b = 0; b < kBins; ++b) binStart[b + 1] += mine[b];
    for (size_t b = 0; b < kBins; ++b) binStart[b + 1] += binStart[b];
}

// Counts of the keys of values by the upper 16 bits (`binSlot`, 2^16 entries) and, within the
// bins that have a slot, by the third byte (`byteSlot`, 256 entries per bin slot): the histogram
// of the byte at bit `shift` of the keys in each of `slots` slots, 256 counts each. Keys of no slot
// are counted in slot `slots`, which is dropped. Either table may map every entry to slot 0.
std::vector<size_t> slotHistograms(const float* values, size_t count, const uint8_t* binSlot, const uint8_t* byteSlot,
                                   size_t slots, int shift)
{
    const size_t size = 256 * (slots + 1);
    std::vector<size_t> merged(size, 0);
    // Four copies a thread, taken in turn: where most keys fall on a few counts (strengths
    // cluster), each increment would otherwise wait for the one before.
    PerThread<std::vector<uint32_t>> copies([size] { return std::vector<uint32_t>(4 * size, 0); });
    parallelChunks(0, static_cast<long long>(count), kKeysPerChunk, [&](long long i0, long long i1) {
        std::vector<uint32_t>& mine = copies.local();
        for (long long i = i0; i < i1; ++i) {
            const uint32_t key = radixKey(values[i]);
            size_t slot = binSlot[key >> 16];
            if (byteSlot != nullptr) slot = byteSlot[256 * slot + (key >> 8 & 0xFFu)];
            ++mine[size * size_t(i & 3) + 256 * slot + (key >> shift & 0xFFu)];
        }
    });
    for (const std::vector<uint32_t>& mine : copies)
        for (size_t b = 0; b < 4 * size; ++b) merged[b % size] += mine[b];
    merged.resize(256 * slots);
    return merged;
}

} // namespace

RankHistogram makeRankHistogram(const float* values, size_t count)
{
    RankHistogram ranks{values, count, {}, {}};
    upperBinStarts(values, count, ranks.binStart);
    return ranks;
}

namespace {

size_t binOfRank(const RankHistogram& ranks, size_t rank)
{
    const std::vector<uint32_t>& start = ranks.binStart;
    return size_t(std::upper_bound(start.begin(), start.end(), uint32_t(rank)) - start.begin()) - 1;
}

bool isKnown(const RankHistogram& ranks, size_t rank)
{
    for (const auto& k : ranks.known)
        if (k.first == rank) return true;
    return false;
}

} // namespace

float valueAtRank(RankHistogram& ranks, size_t rank)
{
    findRanks(ranks, {rank});
    for (const auto& k : ranks.known)
        if (k.first == rank) return k.second;
    return fromRadixKey(~0u); // past the last rank: not asked for by the searches
}

void findRanks(RankHistogram& ranks, const std::vector<size_t>& wanted)
{
    // Each rank lies in a known upper-16-bit bin, at a known place among that bin's keys. Two more
    // passes over the values, each shared by every rank still to find, narrow that down a byte at
    // a time: the histogram of the third byte of the keys in each wanted bin, then that of the
    // last byte of the keys that also share a wanted third byte.
    struct Wanted {
        size_t rank;
        size_t within;   // how many keys with the bits found so far come before the rank
        uint32_t bin;
        uint32_t third = 0;
        size_t binSlot = 0;
        size_t byteSlot = 0;
    };
    std::vector<Wanted> todo;
    std::vector<uint32_t> bins;
    for (const size_t rank : wanted) {
        if (rank >= ranks.count || isKnown(ranks, rank)) continue;
        const size_t bin = binOfRank(ranks, rank);
        todo.push_back(Wanted{rank, rank - ranks.binStart[bin], uint32_t(bin)});
    }
    // Slots are bytes, one of them kept for "none"; the few ranks a search asks for fit easily.
    constexpr size_t kMaxSlots = 254;
    if (todo.size() > kMaxSlots) todo.resize(kMaxSlots);
    if (todo.empty()) return;

    std::vector<uint8_t> binSlot(kBins, 0);
    std::vector<uint32_t> slotBins;
    for (Wanted& w : todo) {
        const auto at = std::find(slotBins.begin(), slotBins.end(), w.bin);
        w.binSlot = size_t(at - slotBins.begin());
        if (at == slotBins.end()) slotBins.push_back(w.bin);
    }
    std::fill(binSlot.begin(), binSlot.end(), uint8_t(slotBins.size()));
    for (size_t slot = 0; slot < slotBins.size(); ++slot) binSlot[slotBins[slot]] = uint8_t(slot);
    const std::vector<size_t> thirdCounts = slotHistograms(ranks.values, ranks.count, binSlot.data(), nullptr,
                                                           slotBins.size(), 8);

    std::vector<std::pair<size_t, uint32_t>> slotThirds; // (bin slot, third byte)
    for (Wanted& w : todo) {
        const size_t* counts = thirdCounts.data() + 256 * w.binSlot;
        while (w.within >= counts[w.third]) w.within -= counts[w.third++];
        const auto key = std::make_pair(w.binSlot, w.third);
        const auto at = std::find(slotThirds.begin(), slotThirds.end(), key);
        w.byteSlot = size_t(at - slotThirds.begin());
        if (at == slotThirds.end()) slotThirds.push_back(key);
    }
    // byteSlot[256·binSlot + third]; the "none" bin slot's row maps to "none" too.
    std::vector<uint8_t> byteSlot(256 * (slotBins.size() + 1), uint8_t(slotThirds.size()));
    for (size_t slot = 0; slot < slotThirds.size(); ++slot)
        byteSlot[256 * slotThirds[slot].first + slotThirds[slot].second] = uint8_t(slot);
    const std::vector<size_t> lastCounts = slotHistograms(ranks.values, ranks.count, binSlot.data(), byteSlot.data(),
                                                          slotThirds.size(), 0);
    for (Wanted& w : todo) {
        const size_t* counts = lastCounts.data() + 256 * w.byteSlot;
        uint32_t last = 0;
        while (w.within >= counts[last]) w.within -= counts[last++];
        if (!isKnown(ranks, w.rank)) ranks.known.emplace_back(w.rank, fromRadixKey(w.bin << 16 | w.third << 8 | last));
    }
}
