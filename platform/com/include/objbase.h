// The COM library's header as programs include it.
#pragma once

#include "combaseapi.h"
#include "unknwn.h"
