#include "base/large_buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace taverlin {

namespace {
// The huge page of x86-64 and of 4 KiB-page ARM: a larger one only leaves
// fewer whole stretches to advise, and a smaller one is not a huge page.
constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    if (data == nullptr || bytes < huge_page || begin > UINTPTR_MAX - bytes) {
        return;
    }
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last > first) {
        // A hint: where the kernel refuses it, the pages stay small.
        static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

}  // namespace taverlin
