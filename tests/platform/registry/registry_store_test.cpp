// The registry store: case-insensitive keys and values, persistence across a restart of the
// store, volatile keys, and a damaged state file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "registry_store.h"

using namespace ruvo::registry;

namespace {

class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("ruvo-registry-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path File() const { return folder_ / "registry.json"; }

  std::filesystem::path folder_;
};

const std::string kDriverKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{guid}\\0000";

}  // namespace

TEST_F(StateFolder, ValuesSurviveARestart) {
  const std::vector<uint8_t> settings(860, 0x5A);
  {
    auto store = Store::OpenFile(File());
    bool created = false;
    ASSERT_EQ(store->CreateKey(kDriverKey, false, &created), Result::kOk);
    EXPECT_TRUE(created);
    ASSERT_EQ(store->SetValue(kDriverKey, "MixerRUVOKELM213", kBinary, settings), Result::kOk);
    ASSERT_EQ(store->SetValue(kDriverKey, "Count", kDword, {4, 0, 0, 0}), Result::kOk);
    ASSERT_EQ(store->SetValue(kDriverKey, "Count", kDword, {5, 0, 0, 0}), Result::kOk);  // replaces
  }
  auto store = Store::OpenFile(File());
  const auto value = store->GetValue(kDriverKey, "MixerRUVOKELM213");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, kBinary);
  EXPECT_EQ(value->data, settings);
  const auto count = store->GetValue(kDriverKey, "count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->data, (std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(store->Values(kDriverKey).size(), 2u);
}

TEST_F(StateFolder, VolatileKeysAreNotKept) {
  {
    auto store = Store::OpenFile(File());
    ASSERT_EQ(store->CreateKey("\\Registry\\Machine\\Hardware\\Live", true), Result::kOk);
    ASSERT_EQ(store->SetValue("\\Registry\\Machine\\Hardware\\Live", "Now", kDword, {1, 0, 0, 0}), Result::kOk);
    ASSERT_EQ(store->CreateKey("\\Registry\\Machine\\Hardware\\Live\\Below"), Result::kOk);
    ASSERT_EQ(store->CreateKey("\\Registry\\Machine\\Software"), Result::kOk);
  }
  auto store = Store::OpenFile(File());
  EXPECT_TRUE(store->KeyExists("\\Registry\\Machine\\Software"));
  EXPECT_TRUE(store->KeyExists("\\Registry\\Machine\\Hardware")) << "the persistent parent stays";
  EXPECT_FALSE(store->KeyExists("\\Registry\\Machine\\Hardware\\Live"));
  EXPECT_FALSE(store->KeyExists("\\Registry\\Machine\\Hardware\\Live\\Below"));
}

TEST_F(StateFolder, DamagedFileIsSetAsideAndTheStoreStartsEmpty) {
  std::filesystem::create_directories(folder_);
  std::ofstream(File()) << "{ \"keys\": [ { \"path\": ";
  auto store = Store::OpenFile(File());
  EXPECT_FALSE(store->KeyExists("\\Registry"));
  EXPECT_TRUE(std::filesystem::exists(File().string() + ".corrupt"));
  EXPECT_EQ(store->CreateKey("\\Registry\\Machine"), Result::kOk);
  EXPECT_TRUE(Store::OpenFile(File())->KeyExists("\\REGISTRY\\machine"));
}

TEST(RegistryStore, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  auto store = Store::InMemory();
  ASSERT_EQ(store->CreateKey("\\Registry\\User\\Software\\QEN\\Ruvo Kel"), Result::kOk);
  bool created = true;
  EXPECT_EQ(store->CreateKey("\\registry\\USER\\software\\qen\\ruvo kel", false, &created), Result::kOk);
  EXPECT_FALSE(created);
  ASSERT_EQ(store->SetValue("\\Registry\\User\\Software\\QEN\\Ruvo Kel", "Trelvo", kBinary, {1, 2}), Result::kOk);
  const auto value = store->GetValue("\\REGISTRY\\user\\Software\\qen\\RUVO KEL", "TRELVO");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->name, "Trelvo");
  EXPECT_EQ(store->SubKeys("\\Registry\\User\\Software"), std::vector<std::string>{"QEN"});
}

TEST(RegistryStore, ErrorsOfKeysAndValues) {
  auto store = Store::InMemory();
  ASSERT_EQ(store->CreateKey("\\A\\B\\C"), Result::kOk);
  struct Case {
    const char* what;
    Result got;
    Result expected;
  };
  const Case cases[] = {
      {"value on a missing key", store->SetValue("\\A\\X", "v", kDword, {0, 0, 0, 0}), Result::kNotFound},
      {"value name with a separator", store->SetValue("\\A", "a\\b", kDword, {}), Result::kBadName},
      {"empty path component", store->CreateKey("\\A\\\\B"), Result::kBadName},
      {"empty path", store->CreateKey(""), Result::kBadName},
      {"delete key with subkeys", store->DeleteKey("\\A\\B"), Result::kHasSubkeys},
      {"delete missing key", store->DeleteKey("\\A\\B\\Z"), Result::kNotFound},
      {"delete missing value", store->DeleteValue("\\A", "nothing"), Result::kNotFound},
      {"delete leaf key", store->DeleteKey("\\A\\B\\C"), Result::kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.what;
  }
  EXPECT_FALSE(store->KeyExists("\\A\\B\\C"));
  EXPECT_TRUE(store->KeyExists("\\A\\B"));
  EXPECT_FALSE(store->GetValue("\\A\\B", "missing"));
}
