// Placeholder until the event loop and the hand-over land.
#include "Application.h"
