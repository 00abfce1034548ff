// Owned memory for the state behind a C-style handle. The state is made
// without letting an exception out (memory running out becomes a null the
// caller turns into its own error value), handed to the handle with
// release() only where the call returns it, and taken back on close, so that
// every path in between frees it by scope alone.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// A new, value-initialised T, or null when memory runs out.
template <class T, class... Args>
std::unique_ptr<T> CmnMakeOwned(Args&&... args) {
    try {
        return std::make_unique<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// An array of n zero-filled elements, or null when memory runs out.
template <class T>
std::unique_ptr<T[]> CmnMakeOwnedArray(size_t n) {
    try {
        return std::make_unique<T[]>(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Hands a new state to the handle that owns it from now on, and gives the
// driver its pointer; the handle's close takes it back with CmnAdopt. A null
// state leaves the handle null.
template <class T, class Handle>
T* CmnHandOver(Handle*& handle, std::unique_ptr<T> owned) noexcept {
    T* raw = owned.release();
    handle = raw;
    return raw;
}

// Takes back the state a handle holds and empties the handle; a handle that
// holds nothing gives back null.
template <class T, class Handle>
std::unique_ptr<T> CmnAdopt(Handle*& handle) noexcept {
    std::unique_ptr<T> owned(static_cast<T*>(handle));
    handle = nullptr;
    return owned;
}

// Frees the state a handle holds and empties the handle.
template <class T, class Handle>
void CmnFreeOwned(Handle*& handle) noexcept {
    CmnAdopt<T>(handle).reset();
}
