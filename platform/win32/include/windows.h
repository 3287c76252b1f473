// The user-mode Windows interface of the stand-in platform: what <windows.h> gives a program, as
// far as the product calls it. One sub-header per concern under win32/; setupapi.h, cfgmgr32.h,
// avrt.h, mmsystem.h, winioctl.h and dbt.h stand apart as in the SDK, and shellapi.h comes along
// unless WIN32_LEAN_AND_MEAN is defined.
#pragma once

#include "win32/types.h"
#include "winerror.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/file.h"
#include "win32/iocp.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/registry.h"
#include "win32/time.h"
#include "win32/debug.h"
#include "win32/module.h"
#include "win32/pipe.h"
#include "win32/window.h"
#ifndef WIN32_LEAN_AND_MEAN
#include "shellapi.h"
#endif
