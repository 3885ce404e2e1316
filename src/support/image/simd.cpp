/*
 * Chooses the SIMD level from the processor and the QUORVEL_SIMD variable, which can lower the
 * level but never raise it.
 */
#include "qv/image/simd.h"

#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

bool baseline_forced() {
#if defined(_MSC_VER)
    char* value = nullptr;
    std::size_t length = 0;
    // _dupenv_s hands back an allocated copy, hence the free below; an unset variable gives null.
    if (_dupenv_s(&value, &length, "QUORVEL_SIMD") != 0 || value == nullptr) return false;
    const bool forced = std::strcmp(value, "baseline") == 0;
    std::free(value);
    return forced;
#else
    const char* value = std::getenv("QUORVEL_SIMD");
    return value != nullptr && std::strcmp(value, "baseline") == 0;
#endif
}

}  // namespace

SimdLevel simd_level() {
    if (!cpu_has_avx2() || baseline_forced()) return SimdLevel::baseline;
    return SimdLevel::avx2;
}

}  // namespace qv
