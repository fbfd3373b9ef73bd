// Minimal stand-in until the event loop and the hand-over land: only the
// terminated flag is real.
#include "Application.h"

namespace Platform {
TApplication Application;
void TApplication::Terminate() { FTerminated.store(true, std::memory_order_release); }
}  // namespace Platform
