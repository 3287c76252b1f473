// Internal device-control codes of the USB stack. A function driver submits a URB by sending
// IRP_MJ_INTERNAL_DEVICE_CONTROL with IOCTL_INTERNAL_USB_SUBMIT_URB to the device's stack; the
// URB travels in the stack location's Parameters.Others.Argument1.
#pragma once

#include "nt/types.h"

#ifndef FILE_DEVICE_USB  // also in the kernel headers, as FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_USB 0x00000022
#endif
#define USB_SUBMIT_URB      0
#define USB_RESET_PORT      1
#define USB_GET_PORT_STATUS 4

// CTL_CODE(FILE_DEVICE_USB, function, METHOD_NEITHER, FILE_ANY_ACCESS)
#define RUVO_USB_INTERNAL_CODE(function)   ((ULONG)((FILE_DEVICE_USB << 16) | ((function) << 2) | 3))
#define IOCTL_INTERNAL_USB_SUBMIT_URB      RUVO_USB_INTERNAL_CODE(USB_SUBMIT_URB)
#define IOCTL_INTERNAL_USB_RESET_PORT      RUVO_USB_INTERNAL_CODE(USB_RESET_PORT)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS RUVO_USB_INTERNAL_CODE(USB_GET_PORT_STATUS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit URB control code");
