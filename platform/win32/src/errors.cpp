// The last error, what kernel statuses become, and closing handles.
#include <algorithm>

#include "nt/status.h"
#include "objects.h"
#include "pipe.h"

namespace win32emu::detail {
namespace {

// Each thread keeps its own last error, so a failure on one thread never overwrites what another
// thread reads. It starts as ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// One row of kStatusErrors: a kernel status and the Win32 error a program sees for it.
struct StatusError {
  NTSTATUS status;
  DWORD error;
};

// What the system makes of the statuses the stand-in's kernel and the product's drivers answer.
constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_TIMEOUT, WAIT_TIMEOUT},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER_MIX, ERROR_INVALID_PARAMETER},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_NOT_READY},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
    {STATUS_PIPE_BROKEN, ERROR_BROKEN_PIPE},
    {STATUS_INVALID_PIPE_STATE, ERROR_BAD_PIPE},
    {STATUS_PIPE_BUSY, ERROR_PIPE_BUSY},
    {STATUS_PIPE_CLOSING, ERROR_NO_DATA},
    {STATUS_PIPE_DISCONNECTED, ERROR_PIPE_NOT_CONNECTED},
    {STATUS_PIPE_CONNECTED, ERROR_PIPE_CONNECTED},
    {STATUS_PIPE_LISTENING, ERROR_PIPE_LISTENING},
};

}  // namespace

// Searches the table in order and returns the first match. Several statuses share one error
// (STATUS_NO_SUCH_DEVICE, STATUS_NO_SUCH_FILE and STATUS_OBJECT_NAME_NOT_FOUND all give
// ERROR_FILE_NOT_FOUND), so the original status cannot be recovered from the error.
DWORD ErrorFromStatus(NTSTATUS status) {
  for (const StatusError& entry : kStatusErrors) {
    if (entry.status == status)
      return entry.error;
  }
  // The system's answer for a status it has no message for.
  return ERROR_MR_MID_NOT_FOUND;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one becomes one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then written as the four bytes F0 9F 98
    // 80. An unpaired surrogate is encoded by itself as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    uint32_t c = byte;
    size_t extra = 0;
    // The lead byte gives the number of continuation bytes that follow. Only the low 6 bits of
    // each continuation byte are taken, and a sequence cut short at the end of the text is decoded
    // from the bytes that are there.
    if (byte >= 0xF0) {
      c = byte & 0x07;
      extra = 3;
    } else if (byte >= 0xE0) {
      c = byte & 0x0F;
      extra = 2;
    } else if (byte >= 0xC0) {
      c = byte & 0x1F;
      extra = 1;
    }
    ++i;
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i)
      c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    // Code points beyond 16 bits are split into a surrogate pair. For example, 0x1F600 - 0x10000 =
    // 0xF600 gives D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Only ASCII a to z are upcased; all other characters stay as they are.
// AvSetMmThreadCharacteristicsW uses this to compare task names without regard to case.
std::u16string Upcase(std::u16string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; });
  return text;
}

// Releases what a handle's object holds. Files and events hold kernel handles of the process,
// which are closed through the link; completion ports, pipes and processes have their own closing.
// The caller has already removed the handle from the session.
void CloseObject(Session& session, Object& object) {
  switch (object.kind) {
    case Kind::File:
      session.Link().Close(static_cast<File&>(object).kernel);
      break;
    case Kind::Event:
      session.Link().Close(static_cast<Event&>(object).kernel);
      break;
    case Kind::CompletionPort:
      static_cast<CompletionPort&>(object).Close(session);
      break;
    case Kind::Pipe:
      ClosePipe(object);
      break;
    case Kind::Process:
      CloseProcess(session, object);
      break;
    case Kind::Thread:
    case Kind::RegistryKey:
    case Kind::SchedulerTask:
      break;  // nothing on the machine; the object goes with its last holder
  }
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

DWORD WINAPI GetLastError(VOID) { return t_lastError; }

VOID WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  Checkpoint();
  // The pseudo handles of the current process and thread are never in the table, so closing them
  // succeeds without doing anything.
  if (hObject == GetCurrentProcess() || hObject == GetCurrentThread())
    return TRUE;
  std::shared_ptr<Session> session = CurrentSession();
  // Removing the handle before closing the object means a second CloseHandle on the same handle
  // finds nothing and fails with ERROR_INVALID_HANDLE.
  std::shared_ptr<Object> object = session->Remove(hObject);
  if (object == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  CloseObject(*session, *object);
  return TRUE;
}

}  // extern "C"
