#pragma once

#include <functional>
#include <utility>

// Runs a function once when the scope that holds the guard ends, on every way out of it.
// The function must not throw and must not be empty: either ends the process.
class scope_exit_guard_t {
 public:
  explicit scope_exit_guard_t(std::function<void()> function) : mFunction(std::move(function)) {}
  ~scope_exit_guard_t() noexcept { mFunction(); }

  scope_exit_guard_t(const scope_exit_guard_t&) = delete;
  scope_exit_guard_t& operator=(const scope_exit_guard_t&) = delete;

 private:
  std::function<void()> mFunction;
};
