// A kernel booted per test (manual clock), with the two test drivers loaded.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ntemu/kernel.h"
#include "ntemu/objects.h"
#include "ntemu/process.h"
#include "test_drivers.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = ntemu::Kernel::Boot();
    testdrv::Calls().clear();
    bottomDriver_ = kernel_->LoadDriver(u"RuvoBottom", testdrv::BottomDriverEntry);
    passDriver_ = kernel_->LoadDriver(u"RuvoPass", testdrv::PassDriverEntry);
    ASSERT_NE(bottomDriver_, nullptr);
    ASSERT_NE(passDriver_, nullptr);
  }
  void TearDown() override { kernel_.reset(); }

  std::unique_ptr<ntemu::Kernel> kernel_;
  PDRIVER_OBJECT bottomDriver_ = nullptr;
  PDRIVER_OBJECT passDriver_ = nullptr;
};
