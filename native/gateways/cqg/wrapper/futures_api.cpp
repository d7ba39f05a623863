// quillon.gateways.cqg.wrapper.futures_api (being written).
#include "qn.hpp"

namespace {

#define OBJECTS(O)
#define NAMES(N)
struct State {
  QN_STATE(OBJECTS, NAMES)
};

PyMethodDef methods[] = {QN_END_METHODS};

void init(PyObject*, State&) {}

}  // namespace

QN_MODULE(futures_api, State, nullptr, methods, init)
