// The wider kernel interface; everything a driver here needs is in wdm.h.
#pragma once

#include "wdm.h"
