// Ends the kernel-text scope of cuda_math_names.h.
#undef fminf
#undef fmaxf
#undef floorf
#undef ceilf
#undef truncf
#undef roundf
#undef rintf
#undef floor
#undef ceil
