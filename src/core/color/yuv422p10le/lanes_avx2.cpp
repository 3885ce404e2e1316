// The AVX2 build of lanes.h.
#include "lanes.h"

namespace yuv422p10le_host {

RowFn row_avx2() {
#if QV_HAVE_AVX2_BUILD
    return &row<qv::F32x8>;
#else
    return nullptr;
#endif
}

}  // namespace yuv422p10le_host
