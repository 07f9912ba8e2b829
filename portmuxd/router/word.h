// The word that every variable of the router state is made of (see router/state.h).
#pragma once

#include <atomic>

// A relaxed atomic word: plain loads and stores, last writer wins.
template <typename T> class RouterWord {
public:
    constexpr RouterWord(T v) noexcept : v_(v) {}
    RouterWord(const RouterWord&) = delete;
    RouterWord& operator=(const RouterWord&) = delete;
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }
    RouterWord& operator=(T v) noexcept {
        store(v);
        return *this;
    }
    T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_relaxed); }
    // Stores `desired` only while the word holds `expected`; otherwise `expected` gets the value
    // found. True when it stored.
    bool compare_exchange(T& expected, T desired) noexcept {
        return v_.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
    }

private:
    std::atomic<T> v_;
};
