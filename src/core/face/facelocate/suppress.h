// Ordering and greedy non-maximum suppression of the face
// detector on the host, with the float32 arithmetic of the array steps they
// stand for (each operation rounded once; maximum and minimum propagate NaN).
#pragma once

#include <cstdint>
#include <vector>

namespace facelocate {

// Indices by descending value: a stable ascending sort (NaN after every
// number) reversed, so equal values come later-index first.
std::vector<std::int64_t> descending_order(const float* values, std::int64_t count, std::int64_t step = 1);

// Greedy suppression of (x1, y1, x2, y2, score) rows with pixel-inclusive
// areas (x2 - x1 + 1) * (y2 - y1 + 1): visits rows by descending score, keeps
// the first remaining one and drops every rival whose overlap with it is
// above `thresh` (an overlap equal to it survives). Returns the kept rows in
// the order they were kept. Call with the GIL released.
std::vector<std::int64_t> suppress(const float* dets, std::int64_t count, float thresh);

}  // namespace facelocate
