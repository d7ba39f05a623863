// quillon.gateways.qmt.mainland_gateway (being written).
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

QN_MODULE(mainland_gateway, State, nullptr, methods, init)
