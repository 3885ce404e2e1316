/*
 * Decodes detector candidates in two steps: passing_rows lists the rows that score high enough,
 * then gather_level decodes just those into packed outputs, where slot j belongs to kept[j].
 */
#include "face/facelocate/decode.h"

namespace facelocate {

namespace {

// clip(v, 0, +inf) as the array libraries compute it: NaN passes through.
inline float clamp_low(float v) { return v < 0.0f ? 0.0f : v; }

// Corners are not clamped, unlike landmarks: with centre x 8, stride 8 and d[0] 2, the left edge
// is -8.
inline void box_of(const float* centre, const float* d, float stride, float* out) {
    out[0] = centre[0] - d[0] * stride;
    out[1] = centre[1] - d[1] * stride;
    out[2] = centre[0] + d[2] * stride;
    out[3] = centre[1] + d[3] * stride;
}

// Even columns are x and odd ones y: centre (16, 24), stride 8 and offsets (-3, 1) give (0, 32), x
// being clamped from -8.
inline void kps_of(const float* centre, const float* k, std::int64_t cols, float stride, float* out) {
    for (std::int64_t i = 0; i < cols; ++i) out[i] = clamp_low(centre[i % 2] + k[i] * stride);
}

}  // namespace

std::vector<std::int64_t> passing_rows(const float* scores, std::int64_t rows, float threshold) {
    std::vector<std::int64_t> kept;
    // A NaN score fails the comparison, so its row is dropped.
    for (std::int64_t r = 0; r < rows; ++r)
        if (scores[r] >= threshold) kept.push_back(r);
    return kept;
}

// The outputs need room for kept.size() rows, and each index in kept must be below maps.rows.
void gather_level(const LevelMaps& maps, const std::vector<std::int64_t>& kept, float* scores_out,
                  float* boxes_out, float* kps_out) {
    const bool with_kps = maps.kps != nullptr && kps_out != nullptr;
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const std::int64_t r = kept[j];
        const float* centre = maps.centres + 2 * r;
        scores_out[j] = maps.scores[r];
        box_of(centre, maps.boxes + 4 * r, maps.stride, boxes_out + 4 * j);
        if (with_kps)
            kps_of(centre, maps.kps + maps.kps_cols * r, maps.kps_cols, maps.stride,
                   kps_out + maps.kps_cols * j);
    }
}

}  // namespace facelocate
