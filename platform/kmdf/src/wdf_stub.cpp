// What the framework's entry library puts into a KMDF driver: the record it binds with (library
// class "KmdfLibrary", the version it was built for, the size of the table it expects) and the two
// pointers the bind fills. Hidden, so that each driver module keeps its own.
#include "wdf.h"

PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;
const WDFFUNC* WdfFunctions_01015 = nullptr;

namespace {
WCHAR g_component[] = RUVO_WSTR("KmdfLibrary");
}

WDF_BIND_INFO WdfBindInfo = {sizeof(WDF_BIND_INFO),
                             g_component,
                             {KMDF_VERSION_MAJOR, KMDF_VERSION_MINOR, 0},
                             WdfFunctionTableNumEntries,
                             static_cast<WDFFUNC*>(static_cast<void*>(&WdfFunctions_01015)),
                             nullptr};
