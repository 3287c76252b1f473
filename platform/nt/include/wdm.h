// The kernel interface a WDM driver includes, one sub-header per concern.
#pragma once

#include "nt/types.h"
#include "nt/status.h"
#include "nt/list.h"
#include "nt/string.h"
#include "nt/interlocked.h"
#include "nt/sync.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/device.h"
#include "nt/irp.h"
#include "nt/removelock.h"
#include "nt/csq.h"
#include "nt/pool.h"
#include "nt/mdl.h"
#include "nt/dma.h"
#include "nt/caller.h"
#include "nt/seh.h"
#include "nt/debug.h"
#if __has_include("nt/registry.h")
#include "nt/registry.h"
#endif
#if __has_include("nt/devinterface.h")
#include "nt/devinterface.h"
#endif
#if __has_include("nt/power.h")
#include "nt/power.h"
#endif
