#include "Ombrix.CmdLine.h"
