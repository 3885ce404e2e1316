/*
 * Hands out the F32Base instantiation of rows; unlike rows_avx2, never null.
 */
#include "lanes.h"

namespace affine_host {

RowsFn rows_base() { return &rows<qv::F32Base>; }

}  // namespace affine_host
