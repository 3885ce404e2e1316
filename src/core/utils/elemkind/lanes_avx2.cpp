// The AVX2 build of lanes.h (compiled with AVX2 and F16C enabled).
#include "lanes.h"

namespace elemkind {

LanesFn lanes_avx2(Lanes which) {
#if QV_HAVE_AVX2_BUILD
    return lanes_for<qv::F32x8>(which);
#else
    (void)which;
    return nullptr;
#endif
}

HalfFn half_lanes_avx2() {
#if QV_HAVE_AVX2_BUILD
    return &f32_to_f16<qv::F32x8>;
#else
    return nullptr;
#endif
}

}  // namespace elemkind
