#include "Ombrix.NetInfo.h"
