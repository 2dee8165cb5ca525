// The platform side of the dynamic loader (dynlib.hpp): dlopen and dlsym. The loader's error text
// is kept per thread by the C library and read right after the failed call, on that thread.
#include "platform/dynlib.hpp"

#include <dlfcn.h>
#include <string>
#include <string_view>

namespace kavex::dynlib {
namespace {

// The loader's text for a failure (what dlerror gave), without a leading "{soname}: " (the
// message names the library once already).
std::string loader_text(const char* raw, std::string_view soname) {
  std::string_view text = raw != nullptr ? std::string_view(raw) : std::string_view();
  if (text.size() > soname.size() + 2 && text.substr(0, soname.size()) == soname &&
      text.substr(soname.size(), 2) == ": ") {
    text.remove_prefix(soname.size() + 2);
  }
  if (text.empty()) return "the system loader gave no error text";
  return std::string(text);
}

Error load_error(std::string_view soname, const char* raw) {
  return Error::other("cannot load " + std::string(soname) + ": " + loader_text(raw, soname));
}

}  // namespace

Result<Library> Library::open(std::string_view soname) {
  std::string name(soname);
  // Not closed again: the functions taken from it are used until the process ends.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return load_error(soname, ::dlerror());
  return Library(handle, std::move(name));
}

Result<void*> Library::symbol(const char* name) const {
  ::dlerror();  // a null address is a failure only when the loader says so
  void* address = ::dlsym(handle_, name);
  if (const char* failed = ::dlerror()) return load_error(soname_, failed);
  if (address == nullptr) {
    return Error::other("cannot load " + soname_ + ": " + name + " is null");
  }
  return address;
}

}  // namespace kavex::dynlib
