// The AVX2 build of lanes.h.
#include "lanes.h"

namespace ycbcr_host {

PassFn body_avx2(Pass pass) {
#if QV_HAVE_AVX2_BUILD
    return body_for<qv::F32x8>(pass);
#else
    (void)pass;
    return nullptr;
#endif
}

}  // namespace ycbcr_host
