// Maps CUDA's math names onto the inline versions of cuda_math.h. Included by
// the generated kernel headers just before the kernel text; cuda_math_names_end.h
// removes the names again right after it.
#define fminf(a, b) ::qv::cuda::fmin_f<float>((a), (b))
#define fmaxf(a, b) ::qv::cuda::fmax_f<float>((a), (b))
#define floorf(x) ::qv::cuda::floor_f(x)
#define ceilf(x) ::qv::cuda::ceil_f(x)
#define truncf(x) ::qv::cuda::trunc_f(x)
#define roundf(x) ::qv::cuda::round_f(x)
#define rintf(x) ::qv::cuda::rint_f(x)
#define floor(x) ::qv::cuda::floor_any(x)
#define ceil(x) ::qv::cuda::ceil_any(x)
