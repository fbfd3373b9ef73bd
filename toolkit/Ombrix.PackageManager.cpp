#include "Ombrix.PackageManager.h"
