#include "Ombrix.IOUtils.h"
