#include "Ombrix.SystemInfo.h"
