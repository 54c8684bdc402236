#pragma once
// Byte buffers whose memory is counted against a caller's bounds while they
// grow. Host code fills them with data a script asked for (an HTTP body, its
// decoded copy) whose size the remote end or the script decides, so the
// growth has to be refused in time instead of exhausting the process.
#include <cstddef>
#include <string>
#include <string_view>

#include "lua/state.h"

namespace brivel::lua_modules {

using lua::kNotEnoughMemory;

// Where counted memory is charged; implementations decide the bounds.
class MemoryAccount {
 public:
  // False (and nothing counted) when `bytes` more would pass a bound.
  virtual bool charge(std::size_t bytes) = 0;
  virtual void release(std::size_t bytes) = 0;
  // How much may still be charged.
  virtual std::size_t left() const = 0;

 protected:
  ~MemoryAccount() = default;
};

// A growable byte string charged to an account (none: uncounted) for the
// storage it holds. The charge is given back when the bytes go away.
class CountedBytes {
 public:
  explicit CountedBytes(MemoryAccount* account = nullptr) : account_(account) {}
  ~CountedBytes();
  CountedBytes(CountedBytes&& other) noexcept;
  CountedBytes& operator=(CountedBytes&& other) noexcept;
  CountedBytes(const CountedBytes&) = delete;
  CountedBytes& operator=(const CountedBytes&) = delete;

  // False, with nothing appended, when the account refuses the growth.
  [[nodiscard]] bool append(std::string_view bytes);
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  std::size_t charged() const { return charged_; }
  MemoryAccount* account() const { return account_; }

 private:
  bool grow(std::size_t needed);
  void release_all();

  MemoryAccount* account_;
  std::string text_;
  std::size_t charged_ = 0;  // the storage asked for, old storage included while it moves
};

}  // namespace brivel::lua_modules
