// Classes on the framework's Python base classes, built the way a Python
// `class` statement builds them: every method, property, class attribute
// and the docstring go into the namespace handed to the base's metaclass, so
// its hooks (__init_subclass__, abstract methods, registries) see the
// complete class.
#pragma once

#include "bind.hpp"
#include "pyapi.hpp"

#include <vector>

namespace qn {

class ClassBuilder {
 public:
  /// `base` NULL means object.
  ClassBuilder(PyObject* module, const char* name, PyObject* base, const char* doc);
  /// A class attribute.
  ClassBuilder& attr(const char* name, Ref value);
  /// An instance method (also __init__ and the other special methods).
  ClassBuilder& method(const MethodDef& def);
  /// An instance method wrapped by a Python decorator, as `@decorator` on a
  /// `def` in the class body would wrap it.
  ClassBuilder& method(const MethodDef& def, Handle decorator);
  /// A read-only property: `get` takes ($self).
  ClassBuilder& property(const MethodDef& get);
  /// Creates the class through the base's metaclass and adds it to the
  /// module; returns it.
  Ref build();

 private:
  Ref method_object(const MethodDef& def);
  void put(const char* name, Handle value);

  PyObject* module_;
  const char* name_;
  PyObject* base_;
  Ref ns_;
  Ref qualprefix_;
  std::vector<Ref> methods_;  // to learn their class once it exists
};

}  // namespace qn
