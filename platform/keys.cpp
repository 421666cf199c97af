// platform/keys.cpp
#include "platform/keys.h"

namespace {
// Written at start-up (and by host tests), read by the keyboard interrupt: a single pointer store.
struct State {
    TKeyCallback handler = nullptr;
};
State state;
}  // namespace

void setKeyCallback(TKeyCallback callback) { state.handler = callback; }
TKeyCallback installedKeyCallback() { return state.handler; }
