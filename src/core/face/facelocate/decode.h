// Decoding one stride level of the face detector's head on the host: the
// anchors whose score reaches the threshold, their boxes and landmarks in
// network-input pixels. The arithmetic is that of the array steps it stands
// for, in float32, each operation rounded once:
//   box      = (cx - d0*s, cy - d1*s, cx + d2*s, cy + d3*s)
//   landmark = max(centre[i % 2] + k_i*s, 0)      (NaN stays NaN)
// with d and k the raw map values and s the stride as float32.
#pragma once

#include <cstdint>
#include <vector>

namespace facelocate {

struct LevelMaps {
    const float* scores = nullptr;   // rows x 1
    const float* boxes = nullptr;    // rows x 4 distances, in units of the stride
    const float* kps = nullptr;      // rows x kps_cols offsets, or nullptr
    const float* centres = nullptr;  // rows x 2 anchor centres (x, y)
    std::int64_t rows = 0;
    std::int64_t kps_cols = 0;
    float stride = 0.0f;
};

// Rows whose score s satisfies s >= threshold, ascending.
std::vector<std::int64_t> passing_rows(const float* scores, std::int64_t rows, float threshold);

// For each kept row r (in order): scores_out[j] = scores[r], boxes_out[4j..]
// the decoded box, kps_out[kps_cols*j..] the decoded landmarks (skipped when
// either the map or kps_out is null).
void gather_level(const LevelMaps& maps, const std::vector<std::int64_t>& kept, float* scores_out,
                  float* boxes_out, float* kps_out);

}  // namespace facelocate
