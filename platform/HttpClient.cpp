// Placeholder until the libcurl client lands.
#include "HttpClient.h"
