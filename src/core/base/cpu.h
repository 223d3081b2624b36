// What the compiler and the processor offer the hot loops: which vector
// lanes may be used, and the builtins that are hints only.
#pragma once

#include <cstdint>

// The vector paths run only on x86-64, where double arithmetic is SSE2 and
// rounds every operation to 64 bits. On 32-bit x86 the x87 unit would keep
// excess precision in registers and change last bits, so it gets the scalar
// code. TAVERLIN_NO_VECTOR (the CMake option TAVERLIN_VECTOR=OFF) compiles the
// scalar code everywhere, so that CI builds and tests it.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(TAVERLIN_NO_VECTOR)
#define TAVERLIN_X86_VECTOR 1
#else
#define TAVERLIN_X86_VECTOR 0
#endif

#if defined(__GNUC__)
#define TAVERLIN_ALWAYS_INLINE inline __attribute__((always_inline))
#define TAVERLIN_PREFETCH(address) __builtin_prefetch(address)
#else
#define TAVERLIN_ALWAYS_INLINE inline
#define TAVERLIN_PREFETCH(address) static_cast<void>(address)
#endif

namespace taverlin {

// Vector widths, narrowest first, so that levels compare by width. Every
// level computes bit-identical results; only the speed differs.
enum class VectorLevel : std::uint8_t { Scalar, Sse2, Avx2, Avx512 };

// The widest level up to AVX2 that both this build and this processor
// support: what kernels without an AVX-512 form dispatch on. Probed once per
// process; concurrent first calls are safe.
VectorLevel vector_level();

// The widest level of all, AVX-512 (its foundation, AVX-512F) included, for
// the kernels that have an AVX-512 form.
VectorLevel widest_vector_level();

// Whether AVX-512 BW, DQ and VL and BMI2 come with AVX-512F here, as the
// decoder and the error measures need them; where they do not, those paths
// run their AVX2 form at the Avx512 level.
bool has_avx512_extensions();

// "scalar", "sse2", "avx2" or "avx512".
const char* vector_level_name(VectorLevel level);

}  // namespace taverlin
