#include "app/platform/errors/platform_error.h"
