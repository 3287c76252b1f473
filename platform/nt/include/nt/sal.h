// Source annotations and calling-convention words that driver code writes. They carry no
// meaning for this compiler; they exist so that driver source reads as it would for Windows.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Inout_updates_(n)
#define _Inout_updates_bytes_(n)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Outptr_result_buffer_(n)
#define _Printf_format_string_
#define _Use_decl_annotations_
#define _Must_inspect_result_
#define _Check_return_
#define _Success_(expr)
#define _Ret_maybenull_
#define _Post_invalid_
#define _Pre_notnull_
#define _Null_terminated_
#define _NullNull_terminated_
#define _Function_class_(name)
#define _Dispatch_type_(type)
#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_same_
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(kind, param)
#define _IRQL_restores_global_(kind, param)
#define _Requires_lock_held_(lock)
#define _Requires_lock_not_held_(lock)
#define _Acquires_lock_(lock)
#define _Releases_lock_(lock)
#define _When_(cond, annotation)
#define _At_(target, annotation)
#define _Kernel_requires_resource_held_(r)
#define _Kernel_clear_do_init_(yesno)
#define _Reserved_
#define _Field_size_(n)
#define _Field_size_bytes_(n)

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define WINAPI
#define STDCALL
#define __stdcall
#define __cdecl
#define FORCEINLINE               inline __attribute__((always_inline))
#define DECLSPEC_NORETURN         __attribute__((noreturn))
#define DECLSPEC_ALIGN(n)         alignas(n)
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#ifdef __cplusplus
#define EXTERN_C       extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END   }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

// Kernel exports: visible from the shared kernel library so that driver modules loaded later
// resolve them at load time.
#define NTKERNELAPI  __attribute__((visibility("default")))
#define NTSYSAPI     __attribute__((visibility("default")))
#define NTHALAPI     __attribute__((visibility("default")))
#define NTSTRSAFEAPI __attribute__((visibility("default"))) NTSTATUS
