// Host side of the port class (not a Windows interface): what tests and tools may read of it.
#pragma once

#include <string>
#include <vector>

#include "portcls.h"

namespace pcemu {

// One event a miniport wrote through a port's IPortClsEtwHelper, with the port's subdevice name
// (empty before registration). The last 4096 are kept.
struct EtwRecord {
  std::u16string subdevice;
  EPcMiniportEngineEvent type;
  ULONGLONG data[4];
};
std::vector<EtwRecord> TraceRecords();
void ClearTraceRecords();

}  // namespace pcemu
