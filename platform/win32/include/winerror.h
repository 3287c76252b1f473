// The Win32 error codes that the stand-in's calls produce (GetLastError, LSTATUS), and the
// HRESULTs of COM (platform/com).
#pragma once

// The numbers are those programs compare GetLastError and LSTATUS against; ErrorFromStatus turns
// kernel statuses into them, so changing a value here changes what every failing call reports.
// ERROR_SUCCESS and NO_ERROR are the same zero.
#define ERROR_SUCCESS                0L
#define NO_ERROR                     0L
#define ERROR_INVALID_FUNCTION       1L
#define ERROR_FILE_NOT_FOUND         2L
#define ERROR_PATH_NOT_FOUND         3L
#define ERROR_ACCESS_DENIED          5L
#define ERROR_INVALID_HANDLE         6L
// STATUS_NO_MEMORY becomes this code, while ERROR_OUTOFMEMORY (14) is the code that E_OUTOFMEMORY
// wraps.
#define ERROR_NOT_ENOUGH_MEMORY      8L
#define ERROR_INVALID_DATA           13L
#define ERROR_OUTOFMEMORY            14L
#define ERROR_NOT_READY              21L
#define ERROR_BAD_COMMAND            22L
#define ERROR_CRC                    23L
#define ERROR_BAD_LENGTH             24L
#define ERROR_GEN_FAILURE            31L
#define ERROR_SHARING_VIOLATION      32L
#define ERROR_NOT_SUPPORTED          50L
#define ERROR_DEV_NOT_EXIST          55L
#define ERROR_INVALID_PARAMETER      87L
#define ERROR_BROKEN_PIPE            109L
#define ERROR_CALL_NOT_IMPLEMENTED   120L
#define ERROR_SEM_TIMEOUT            121L
#define ERROR_INSUFFICIENT_BUFFER    122L
#define ERROR_INVALID_NAME           123L
#define ERROR_MOD_NOT_FOUND          126L
#define ERROR_PROC_NOT_FOUND         127L
#define ERROR_BUSY                   170L
#define ERROR_ALREADY_EXISTS         183L
#define ERROR_BAD_EXE_FORMAT         193L
#define ERROR_BAD_PIPE               230L
#define ERROR_PIPE_BUSY              231L
#define ERROR_NO_DATA                232L
#define ERROR_PIPE_NOT_CONNECTED     233L
#define ERROR_MORE_DATA              234L
// Also the error STATUS_TIMEOUT maps to, so a timed-out wait and a failing call share this number.
#define WAIT_TIMEOUT                 258L
#define ERROR_NO_MORE_ITEMS          259L
// ErrorFromStatus answers this for any status missing from its table.
#define ERROR_MR_MID_NOT_FOUND       317L
#define ERROR_PIPE_CONNECTED         535L
#define ERROR_PIPE_LISTENING         536L
#define ERROR_ABANDONED_WAIT_0       735L
#define ERROR_OPERATION_ABORTED      995L
#define ERROR_IO_INCOMPLETE          996L
// What STATUS_PENDING becomes: the request was started and has not finished, which is not a
// failure of the call.
#define ERROR_IO_PENDING             997L
#define ERROR_NOACCESS               998L
#define ERROR_INVALID_FLAGS          1004L
#define ERROR_REGISTRY_IO_FAILED     1016L
#define ERROR_DLL_INIT_FAILED        1114L
#define ERROR_NO_ASSOCIATION         1155L
#define ERROR_DEVICE_NOT_CONNECTED   1167L
#define ERROR_NOT_FOUND              1168L
#define ERROR_INVALID_WINDOW_HANDLE  1400L
#define ERROR_CANNOT_FIND_WND_CLASS  1407L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#define ERROR_CLASS_ALREADY_EXISTS   1410L
#define ERROR_CLASS_DOES_NOT_EXIST   1411L
#define ERROR_CLASS_HAS_WINDOWS      1412L
#define ERROR_INVALID_THREAD_ID      1444L
#define ERROR_NO_SYSTEM_RESOURCES    1450L
#define ERROR_TIMEOUT                1460L
#define ERROR_INVALID_TASK_NAME      1550L
#define ERROR_INVALID_TASK_INDEX     1551L
#define ERROR_DEVICE_REMOVED         1617L
#define ERROR_INVALID_USER_BUFFER    1784L
#define ERROR_NOT_ENOUGH_QUOTA       1816L

// HRESULTs: severity bit 31, facility bits 16-26, code bits 0-15.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Only the sign decides. S_FALSE (1) counts as success, and every value with bit 31 set counts as
// failure.
#define FAILED(hr)    (((HRESULT)(hr)) < 0)
// MAKE_HRESULT(1, FACILITY_WIN32, 5) gives 0x80000000 | 0x70000 | 5 = 0x80070005, the same value
// as E_ACCESSDENIED.
#define MAKE_HRESULT(severity, facility, code) \
  ((HRESULT)(((unsigned long)(severity) << 31) | ((unsigned long)(facility) << 16) | ((unsigned long)(code))))
#define FACILITY_WIN32 7
// Zero and values that are already negative pass through unchanged, so ERROR_SUCCESS stays S_OK. A
// positive code keeps its low 16 bits under facility 7 with the failure bit set:
// ERROR_INVALID_PARAMETER (87 = 0x57) becomes 0x80070057, which is E_INVALIDARG.
#define HRESULT_FROM_WIN32(x) \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
// The value goes through ULONG first, so a hex literal with bit 31 set ends up as a negative
// HRESULT that FAILED recognises.
#define RUVO_HRESULT(v) ((HRESULT)(ULONG)(v))

#define S_OK                      RUVO_HRESULT(0x00000000)
#define S_FALSE                   RUVO_HRESULT(0x00000001)
#define NOERROR                   0
#define E_NOTIMPL                 RUVO_HRESULT(0x80004001)
#define E_NOINTERFACE             RUVO_HRESULT(0x80004002)
#define E_POINTER                 RUVO_HRESULT(0x80004003)
#define E_ABORT                   RUVO_HRESULT(0x80004004)
#define E_FAIL                    RUVO_HRESULT(0x80004005)
#define E_UNEXPECTED              RUVO_HRESULT(0x8000FFFF)
// E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG equal HRESULT_FROM_WIN32 of codes 5, 6,
// 14 and 87 above.
#define E_ACCESSDENIED            RUVO_HRESULT(0x80070005)
#define E_HANDLE                  RUVO_HRESULT(0x80070006)
#define E_OUTOFMEMORY             RUVO_HRESULT(0x8007000E)
#define E_INVALIDARG              RUVO_HRESULT(0x80070057)
#define RPC_E_CHANGED_MODE        RUVO_HRESULT(0x80010106)
#define CLASS_E_NOAGGREGATION     RUVO_HRESULT(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE RUVO_HRESULT(0x80040111)
#define REGDB_E_READREGDB         RUVO_HRESULT(0x80040150)
#define REGDB_E_CLASSNOTREG       RUVO_HRESULT(0x80040154)
#define CO_E_NOTINITIALIZED       RUVO_HRESULT(0x800401F0)
#define CO_E_CLASSSTRING          RUVO_HRESULT(0x800401F3)
#define CO_E_DLLNOTFOUND          RUVO_HRESULT(0x800401F8)
#define CO_E_ERRORINDLL           RUVO_HRESULT(0x800401F9)
