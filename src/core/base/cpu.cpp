#include "base/cpu.h"

namespace taverlin {

VectorLevel vector_level() {
#if TAVERLIN_X86_VECTOR
    // A function-local static: initialised once, and the initialisation is
    // thread-safe, so concurrent first calls never race on the probe.
    static const VectorLevel level = [] {
        __builtin_cpu_init();
        // SSE2 is part of x86-64 itself.
        return __builtin_cpu_supports("avx2") ? VectorLevel::Avx2 : VectorLevel::Sse2;
    }();
    return level;
#else
    return VectorLevel::Scalar;
#endif
}

VectorLevel widest_vector_level() {
#if TAVERLIN_X86_VECTOR
    // The probe also checks that the operating system saves the wide
    // registers, so a processor with AVX-512 under an OS without it is AVX2.
    static const VectorLevel level = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") ? VectorLevel::Avx512 : vector_level();
    }();
    return level;
#else
    return VectorLevel::Scalar;
#endif
}

bool has_avx512_extensions() {
#if TAVERLIN_X86_VECTOR
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2");
    }();
    return present;
#else
    return false;
#endif
}

const char* vector_level_name(VectorLevel level) {
    switch (level) {
        case VectorLevel::Sse2: return "sse2";
        case VectorLevel::Avx2: return "avx2";
        case VectorLevel::Avx512: return "avx512";
        case VectorLevel::Scalar: break;
    }
    return "scalar";
}

}  // namespace taverlin
