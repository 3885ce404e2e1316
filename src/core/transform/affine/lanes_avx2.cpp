// The AVX2 build of lanes.h.
#include "lanes.h"

namespace affine_host {

RowsFn rows_avx2() {
#if QV_HAVE_AVX2_BUILD
    return &rows<qv::F32x8>;
#else
    return nullptr;
#endif
}

}  // namespace affine_host
