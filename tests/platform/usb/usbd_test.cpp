// The USBD helpers on the emulated interface's real configuration descriptor, and on damaged
// descriptors that must not make the parser run past the buffer.
#include <gtest/gtest.h>

#include <vector>

#include "descriptors.h"
#include "ntemu/kernel.h"
#include "usbdlib.h"

namespace {

PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// The configuration request comes from the kernel's pool, so these tests run on a booted kernel.
class Usbd : public ::testing::Test {
 protected:
  std::unique_ptr<ntemu::Kernel> kernel_ = ntemu::Kernel::Boot();
};

}  // namespace

TEST_F(Usbd, SelectConfigurationRequestForEveryInterfaceOfTheDevice) {
  auto bytes = ruvo::device::ConfigurationDescriptor();
  auto* config = AsConfiguration(bytes);
  ASSERT_EQ(config->wTotalLength, bytes.size());

  // As a function driver does it: alternate setting 0 of interfaces 0, 1, 2, ...
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  for (LONG number = 0; list.size() < config->bNumInterfaces && number < 256; ++number) {
    auto* found = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
    if (found != nullptr) {
      EXPECT_EQ(found->bInterfaceNumber, number);
      EXPECT_EQ(found->bAlternateSetting, 0);
      list.push_back({found, nullptr});
    }
  }
  ASSERT_EQ(list.size(), 3u);
  list.push_back({nullptr, nullptr});

  PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
  size_t expectedLength = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  auto* expectedInterface = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const auto* interface = list[i].Interface;
    ASSERT_EQ(reinterpret_cast<PUCHAR>(list[i].Interface), expectedInterface) << "interface " << i;
    EXPECT_EQ(interface->InterfaceNumber, list[i].InterfaceDescriptor->bInterfaceNumber);
    EXPECT_EQ(interface->NumberOfPipes, list[i].InterfaceDescriptor->bNumEndpoints);
    EXPECT_EQ(interface->Length, GET_USBD_INTERFACE_SIZE(interface->NumberOfPipes));
    expectedInterface += interface->Length;
    expectedLength += interface->Length;
  }
  EXPECT_EQ(urb->UrbHeader.Length, expectedLength);
  ExFreePool(urb);
}

TEST_F(Usbd, StreamingAlternatesAreFoundAfterTheirInterface) {
  auto bytes = ruvo::device::ConfigurationDescriptor();
  auto* config = AsConfiguration(bytes);
  for (LONG number : {1, 2}) {
    auto* alternate = USBD_ParseConfigurationDescriptorEx(config, config, number, 1, -1, -1, -1);
    ASSERT_NE(alternate, nullptr) << "interface " << number;
    EXPECT_GT(alternate->bNumEndpoints, 0) << "interface " << number;
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(config, config->wTotalLength, alternate, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
  }
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 3, 0, -1, -1, -1), nullptr);
}

TEST_F(Usbd, DamagedDescriptorsEndTheWalk) {
  // Configuration header, then an interface descriptor whose length runs past the total length,
  // and in the second case a zero length byte that would loop forever.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"overrunning length", {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 12, 4, 0, 0, 0, 1, 1, 0, 0}},
      {"zero length", {9, 2, 13, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0}},
      {"total shorter than header", {9, 2, 4, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0}},
  };
  for (auto& c : cases) {
    auto* config = AsConfiguration(c.bytes);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1), nullptr) << c.what;
  }
}
