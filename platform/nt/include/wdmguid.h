// Identifiers of the interfaces a driver asks its bus for with IRP_MN_QUERY_INTERFACE.
#pragma once

#include "nt/types.h"

DEFINE_GUID(GUID_BUS_INTERFACE_STANDARD, 0x496B8280, 0x6F25, 0x11D0, 0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F);
