// The AVX2 build of lanes.h.
#include "lanes.h"

namespace resize_host {

Bodies bodies_avx2() {
#if QV_HAVE_AVX2_BUILD
    return bodies_for<qv::F32x8>();
#else
    return Bodies{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
#endif
}

}  // namespace resize_host
