// Buffers that hold a value or two per point of a series: at 10^6 points
// each spans thousands of pages, and on a virtual machine the fault that
// first maps each page costs microseconds, more than the pass that writes
// it. Where the kernel backs memory with huge pages on request (Linux's
// transparent huge pages, "madvise" mode), such a buffer is asked for them
// before anything is written to it, and takes a fault per 2 MiB instead.
//
// Only speed and the memory's page size differ: each helper leaves the
// vector as the std::vector member it names would.
#pragma once

#include <cstddef>
#include <vector>

namespace taverlin {

// Asks that the whole 2 MiB stretches of [data, data + bytes) be backed by
// huge pages; a hint, silently dropped where the platform has none or the
// buffer is too small to hold such a stretch.
void advise_huge_pages(void* data, std::size_t bytes);

// Storage for at least `count` elements, as vector::reserve; new storage is
// advised before the elements kept are copied into it.
template <typename T>
void reserve_large(std::vector<T>& buffer, std::size_t count) {
    if (count <= buffer.capacity()) {
        return;
    }
    std::vector<T> grown;
    grown.reserve(count);
    advise_huge_pages(grown.data(), count * sizeof(T));
    grown.insert(grown.end(), buffer.begin(), buffer.end());
    buffer.swap(grown);
}

// vector::resize(count, value).
template <typename T>
void resize_large(std::vector<T>& buffer, std::size_t count, const T& value = T()) {
    reserve_large(buffer, count);
    buffer.resize(count, value);
}

// vector::push_back(value), growing by doubling.
template <typename T>
void push_back_large(std::vector<T>& buffer, const T& value) {
    if (buffer.size() == buffer.capacity()) {
        reserve_large(buffer, buffer.capacity() < 64 ? 64 : 2 * buffer.capacity());
    }
    buffer.push_back(value);
}

// A vector of `count` copies of `value`.
template <typename T>
std::vector<T> make_large(std::size_t count, const T& value = T()) {
    std::vector<T> buffer;
    resize_large(buffer, count, value);
    return buffer;
}

// vector::assign(count, value): the old elements are not copied first.
template <typename T>
void assign_large(std::vector<T>& buffer, std::size_t count, const T& value) {
    if (count > buffer.capacity()) {
        std::vector<T>().swap(buffer);
        reserve_large(buffer, count);
    }
    buffer.assign(count, value);
}

}  // namespace taverlin
