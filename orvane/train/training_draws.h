// The driver's own random draws: the view order shuffle (view generator) and the background
// noise (background generator). Written out over mt19937 so a seed gives the same run with every
// standard library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace orvane {

// A uniform integer in [0, maxInclusive]: one generator output per try when the range fits 32
// bits, two (low word first) otherwise; tries that would bias the result are drawn again.
uint64_t uniformIndex(std::mt19937& rng, uint64_t maxInclusive);

// Front-to-back Fisher-Yates: for i = 0 .. n-2, j = uniformIndex(n-1-i), swap i and i+j when j != 0.
void shuffleViewOrder(std::vector<uint64_t>& order, std::mt19937& rng);

// Adds noise of strength s to red, green and blue in turn: c += fma(2s, U, -s) with U = u / 2^32
// rounded to the nearest float. Nothing is drawn when s is not positive.
void addBackgroundNoise(float (&color)[3], float strength, std::mt19937& rng);

}  // namespace orvane
