// Ownership and errors: `Ref` owns one reference, `Handle` (and a raw
// PyObject*) is always borrowed, and a set Python error travels as the C++
// exception `PyError` until the entry point CPython called hands it back as
// NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qn {

/// Marker exception: a Python exception is set on this thread.
struct PyError {};

/// Throws PyError; the Python error must already be set.
[[noreturn]] void throw_error();
/// Sets `type` with a PyUnicode_FromFormat message and throws PyError.
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);
/// Sets `type` with the given message object (borrowed) and throws PyError.
[[noreturn]] void raise_message(PyObject* type, PyObject* msg);
/// A broken internal invariant: aborts loudly rather than limping on.
[[noreturn]] void fatal(const char* what) noexcept;

namespace detail {
/// Set once the interpreter has begun to exit (this copy of the layer's
/// atexit hook ran, under the GIL). From then on a daemon thread may be
/// unwound by the interpreter without holding the GIL, so releases check
/// first.
extern std::atomic<bool> exiting;
/// True when this thread holds the GIL (has an attached thread state).
bool holds_gil() noexcept;
/// The atexit hook: records the exiting thread, sets `exiting` and waits
/// (a bounded time, the GIL given up) for the last releases under way on
/// other threads to finish.
void mark_exiting() noexcept;
/// Whether a release may go ahead once the interpreter is exiting: only
/// with the GIL, and only when it runs no code or runs on the exiting
/// thread. A daemon thread's last release can run a __del__ that gives up
/// the GIL, and the interpreter ends the thread when it takes it back: from
/// inside a destructor (a std::vector<Ref>'s is noexcept, and any runs
/// during another unwinding) that ending is std::terminate.
bool may_release_at_exit(PyObject* p) noexcept;
/// Last releases under way that may run code; the exit hook waits for them
/// before the interpreter starts ending threads. Changed under the GIL (or,
/// by a thread the exiting interpreter ends, when nobody waits any more),
/// so plain loads and stores do.
extern std::atomic<int> releasing;
/// Whether dropping the last reference to `p` may run Python code: a
/// finalizer, a weak reference's callback, or the release of what it holds.
inline bool release_may_run_code(PyObject* p) noexcept {
  PyTypeObject* t = Py_TYPE(p);
  return Py_REFCNT(p) == 1 &&
         (PyType_IS_GC(t) || t->tp_finalize != nullptr || t->tp_del != nullptr || t->tp_weaklistoffset != 0);
}
/// Ends a release counted in `releasing`: a thread whose release was under
/// way when the exit hook ran gives up the GIL and waits for the process to
/// end, as newer interpreters make daemon threads do. Going on, its next
/// GIL take would end it, perhaps inside a destructor that may not throw.
void end_release_at_exit() noexcept;
struct Releasing {
  Releasing() noexcept { releasing.store(releasing.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  ~Releasing() {
    releasing.store(releasing.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (exiting.load(std::memory_order_relaxed)) end_release_at_exit();
  }
  Releasing(const Releasing&) = delete;
  Releasing& operator=(const Releasing&) = delete;
};
/// Py_DECREF, except on a thread the exiting interpreter may end while the
/// release runs: that reference is left to the exiting process. Not
/// noexcept: the release may run Python code (__del__, a socket close) and
/// the unwinding that ends a thread must pass.
inline void release_ref(PyObject* p) {
  if (exiting.load(std::memory_order_relaxed) && !may_release_at_exit(p)) return;
  if (release_may_run_code(p)) {
    Releasing counted;
    Py_DECREF(p);
    return;
  }
  Py_DECREF(p);
}
}  // namespace detail

/// True unless the interpreter is exiting and this thread lost the GIL:
/// destructors that must call into Python check this first.
inline bool may_call_python() noexcept {
  return !detail::exiting.load(std::memory_order_relaxed) || detail::holds_gil();
}

class Ref;

/// A borrowed reference (NULL allowed). Converts implicitly from PyObject*
/// and from a Ref, so helpers take a Handle and accept either (a temporary
/// Ref lives until the end of the call). Meant for parameters: a Handle
/// kept in a variable must not outlive the Ref it was made from.
class Handle {
 public:
  constexpr Handle() noexcept = default;
  constexpr Handle(PyObject* p) noexcept : p_(p) {}  // NOLINT: implicit by design
  inline Handle(const Ref& r) noexcept;              // NOLINT: implicit by design
  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }  // NOLINT
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

/// An owned, move-only reference (NULL allowed).
class Ref {
 public:
  Ref() noexcept = default;
  /// Takes over a new reference (may be NULL).
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  /// Adds a reference to a borrowed object (may be NULL).
  static Ref borrow(Handle p) noexcept {
    Py_XINCREF(p.get());
    return steal(p.get());
  }
  /// Takes over the result of a C API call that returns a new reference or
  /// NULL with an error set; throws in the second case.
  static Ref check(PyObject* p) {
    if (!p) throw_error();
    return steal(p);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) {
    if (this != &o) {
      PyObject* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      if (old) detail::release_ref(old);
    }
    return *this;
  }
  ~Ref() noexcept(false) {
    if (p_) detail::release_ref(p_);
  }

  PyObject* get() const noexcept { return p_; }
  /// Gives up ownership; the caller now owns the reference.
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  Ref dup() const noexcept { return borrow(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

inline Handle::Handle(const Ref& r) noexcept : p_(r.get()) {}

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

/// Inside a catch (...) handler at an entry point: sets the Python error
/// that stands for the exception in flight. Rethrows the unwinding that
/// ends a thread (the C library's forced unwind), which must reach the
/// thread's start; every other exception becomes a Python error:
/// PyError as it is, bad_alloc as MemoryError, anything else SystemError.
void set_error_from_current_exception();

/// Runs `body` (returning Ref) and converts every C++ exception into a
/// Python error: the one boundary between CPython and the layer. Not
/// noexcept: thread-exit unwinding must pass through.
template <class F>
PyObject* guard(F&& body) {
  try {
    return body().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

/// Same boundary for entry points that return an int status (0 / -1).
template <class F>
int guard_status(F&& body) {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

/// Runs `f`, dropping any Exception it raises (BaseExceptions, such as
/// KeyboardInterrupt and SystemExit, propagate).
template <class F>
void swallow(F&& f) {
  try {
    f();
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
  }
}

/// Inside a `catch (const PyError&)` handler: the raised error when it is an
/// Exception, taken (the error indicator is cleared) to report or keep;
/// BaseExceptions (KeyboardInterrupt, SystemExit) are rethrown.
inline Ref take_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
  return Ref::steal(PyErr_GetRaisedException());
}

/// Runs `f`; when it raises an Exception, the taken exception goes to
/// `report`, for calls whose failure is printed and answered with a neutral
/// value instead. A body returning a Ref gives it, or an empty Ref after a
/// report; a body returning nothing gives whether it ran to its end.
/// KeyboardInterrupt and SystemExit propagate.
template <class F, class R>
std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, Ref> or_report(F&& f, R&& report) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return true;
    } else {
      return f();
    }
  } catch (const PyError&) {
    Ref exc = take_exception();
    report(exc);
    return {};
  }
}

/// Raises type(msg) chained to `cause` (a taken exception) as
/// `raise type(msg) from cause` inside its handler chains it: both the
/// cause and the context are `cause`, and the context is not shown.
[[noreturn]] void raise_from(PyObject* type, Handle msg, Ref cause);

/// Sets the raised Python error aside for the life of the scope and puts it
/// back at the end, so clean-up code may call into Python (and fail
/// quietly) without losing the error being reported.
class SavedError {
 public:
  SavedError() noexcept : exc_(Ref::steal(PyErr_GetRaisedException())) {}
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() {
    if (!may_call_python()) {
      (void)exc_.release();
      return;
    }
    if (PyErr_Occurred()) PyErr_Clear();  // a clean-up failure loses to the saved error
    if (exc_) PyErr_SetRaisedException(exc_.release());
  }

 private:
  Ref exc_;
};

/// Runs clean-up code while a Python error is being reported: the error is
/// set aside, `f` runs with its own Exceptions dropped, the error returns.
template <class F>
void cleanup(F&& f) {
  SavedError saved;
  swallow(std::forward<F>(f));
}

}  // namespace qn
