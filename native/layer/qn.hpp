// The shared native layer: owned and borrowed references, the error
// boundary, typed arguments bound from text signatures, calls into Python,
// module state, classes built on the framework's Python base classes,
// closures and Python-exact arithmetic. Every module includes this one header and is
// linked with the static library built from this folder.
#pragma once

#include "ref.hpp"
#include "args.hpp"
#include "state.hpp"
#include "bind.hpp"
#include "pyapi.hpp"
#include "cls.hpp"
#include "closure.hpp"
#include "num.hpp"
