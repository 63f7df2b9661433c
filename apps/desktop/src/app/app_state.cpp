#include "app/app_state.hpp"

#include "platform/runtime.hpp"

namespace cv {

rt::Runtime& runtime_of(const AppState& state) { return state.runtime ? *state.runtime : rt::Runtime::global(); }

}  // namespace cv
