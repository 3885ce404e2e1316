/*
 * Instantiates the row decoder with the baseline lanes, run's fallback.
 */
#include "lanes.h"

namespace yuv422p10le_host {

RowFn row_base() { return &row<qv::F32Base>; }

}  // namespace yuv422p10le_host
