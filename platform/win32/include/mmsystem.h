// The multimedia system interface, as far as the product calls it.
#pragma once

#include "timeapi.h"
