// Driver-wide definitions of RuvoKelMDRV: pool tags, debugger output, the interface class.
#pragma once

#include "wdm.h"

// One pool tag per purpose.
#define QEN_TAG_ENGINE   RUVO_POOL_TAG('Q', 'e', 'n', '1')  // the StreamEngine object
#define QEN_TAG_SHARED   RUVO_POOL_TAG('Q', 'e', 'n', '2')  // ASIO shared buffer
#define QEN_TAG_PNP      RUVO_POOL_TAG('Q', 'e', 'n', '3')  // PnP and power bookkeeping
#define QEN_TAG_SETTINGS RUVO_POOL_TAG('Q', 'e', 'n', '4')  // settings records and registry buffers
#define QEN_TAG_URB      RUVO_POOL_TAG('Q', 'e', 'n', '5')  // USB request blocks
#define QEN_TAG_ID       RUVO_POOL_TAG('Q', 'e', 'n', '6')  // child ID strings
#define QEN_TAG_FEEDBACK RUVO_POOL_TAG('Q', 'e', 'n', '7')  // feedback buffers
#define QEN_TAG_BUFFER   RUVO_POOL_TAG('Q', 'e', 'n', '8')  // engine buffers, status block
#define QEN_TAG_CONTEXT  RUVO_POOL_TAG('Q', 'e', 'n', '9')  // DeviceContext
#define QEN_TAG_DMA      RUVO_POOL_TAG('Q', 'e', 'n', '0')  // what the child's DMA adapter hands out

// Every line the driver prints goes to one component at error level, so it always shows.
#define QEN_DBG_COMPONENT 0x4F
#define QEN_DBG_LEVEL     0
#define QenPrint(...)     DbgPrintEx(QEN_DBG_COMPONENT, QEN_DBG_LEVEL, __VA_ARGS__)

// Device interface class of the function device; also the query-interface type of the direct-call
// link on the child device.
DEFINE_GUID(GUID_RUVOKELM_INTERFACE, 0xB3EF9474, 0x7407, 0x4116, 0x95, 0x2C, 0xFF, 0x92, 0x10, 0xAF, 0x14, 0x74);

// Size of the control record that both I/O controls carry.
#define QEN_CONTROL_RECORD_BYTES 136u
