// Shared libraries opened at run time, on first need, instead of by the program loader at
// start: a library that only some runs use (the archive decoders, the HTTP client) then
// costs nothing to the runs that do not. A Library is a handle that is never closed, so
// the function pointers taken from it stay valid until the process ends; copies share it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kavex/error.hpp"

namespace kavex::dynlib {

class Library {
 public:
  // Loads the library `soname` ("libarchive.so.13"), searched where the system looks for
  // the program's own libraries, with every symbol bound at once and none of them made
  // visible to other libraries. Fails with Other "cannot load {soname}: {why}", where why
  // is the system loader's text (without its leading repetition of the name).
  static Result<Library> open(std::string_view soname);

  // The address of the function `name`, or Other "cannot load {soname}: {why}" when the
  // library does not define it.
  Result<void*> symbol(const char* name) const;

  const std::string& soname() const { return soname_; }

 private:
  Library(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* handle_;
  std::string soname_;
};

// Fills a table of function pointers from one library, one slot at a time, and keeps the
// first failure: a table with any slot missing is unusable, so the caller checks once at
// the end. The library must outlive the binder.
class Binder {
 public:
  explicit Binder(const Library& library) : library_(library) {}

  // Sets `slot` to the library's function `name`; after a failure, does nothing.
  template <class F>
  void bind(F*& slot, const char* name) {
    if (!status_) return;
    Result<void*> address = library_.symbol(name);
    if (!address) {
      status_ = std::move(address).error();
      return;
    }
    // POSIX guarantees that an address dlsym returns may be used as a function pointer.
    slot = reinterpret_cast<F*>(*address);
  }

  // Success when every slot was bound, else the first failure.
  Result<void> status() && { return std::move(status_); }

 private:
  const Library& library_;
  Result<void> status_;
};

}  // namespace kavex::dynlib
