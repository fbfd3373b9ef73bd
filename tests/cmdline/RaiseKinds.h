// What a callback of ours may raise, one of each kind, with the message a
// report of it carries: the exception's own text, or a fixed one for a type
// that says nothing. Shared by the runner's and the package manager's tests.
#pragma once

#include "SysUtils.h"

#include <glibmm/error.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

struct TRaiseKind {
  const char* Name;
  std::function<void()> Raise;
  std::string Message;
};

inline const std::vector<TRaiseKind>& RaiseKinds() {
  static const std::vector<TRaiseKind> kinds = {
      {"our exception", [] { throw Platform::EInOutError("log is full"); }, "log is full"},
      {"std::runtime_error", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"std::system_error", [] { throw std::system_error(EACCES, std::generic_category(), "chmod"); },
       "chmod: Permission denied"},
      {"Glib::Error", [] { throw Glib::Error(G_FILE_ERROR, G_FILE_ERROR_NOENT, "no such log"); }, "no such log"},
      {"an int", [] { throw 7; }, "Unknown failure"},
  };
  return kinds;
}
