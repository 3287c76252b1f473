// Content rights: the ids of protected content the port class hands out, with their rights. Id 0
// is content without protection. A mixed id carries the strictest rights of what went into it.
#include <map>

#include "internal.h"

namespace pcemu {

namespace {
std::mutex g_contentLock;
std::map<ULONG, DRMRIGHTS> g_content;
ULONG g_nextId = 1;
}  // namespace

NTSTATUS ContentCreateMixed(const ULONG* ids, ULONG count, ULONG* mixed) {
  if (mixed == nullptr || (count > 0 && ids == nullptr))
    return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_contentLock);
  DRMRIGHTS rights{FALSE, 0, FALSE};
  for (ULONG k = 0; k < count; ++k) {
    if (ids[k] == 0)
      continue;
    auto it = g_content.find(ids[k]);
    if (it == g_content.end())
      return STATUS_INVALID_PARAMETER;
    rights.CopyProtect |= it->second.CopyProtect;
    rights.DigitalOutputDisable |= it->second.DigitalOutputDisable;
  }
  *mixed = g_nextId++;
  g_content[*mixed] = rights;
  return STATUS_SUCCESS;
}

NTSTATUS ContentDestroy(ULONG id) {
  std::lock_guard<std::mutex> guard(g_contentLock);
  return id == 0 || g_content.erase(id) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ContentRights(ULONG id, DRMRIGHTS* rights) {
  if (rights == nullptr)
    return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_contentLock);
  if (id == 0) {
    *rights = DRMRIGHTS{FALSE, 0, FALSE};
    return STATUS_SUCCESS;
  }
  auto it = g_content.find(id);
  if (it == g_content.end())
    return STATUS_INVALID_PARAMETER;
  *rights = it->second;
  return STATUS_SUCCESS;
}

}  // namespace pcemu
