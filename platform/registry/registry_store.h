// The machine's registry: a tree of keys holding typed values, kept in a file of the machine's
// state folder so that what drivers and programs store survives a restart of the machine.
//
// The store knows nothing of the kernel or Win32 APIs: the kernel's Zw functions and the
// user-mode registry functions are thin layers over it. Names are UTF-8 here; key paths use
// backslashes ("\Registry\Machine\System\..."), and key and value names compare without regard to
// ASCII case, as the Windows registry does. Every call is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::registry {

// Value types, numbered as REG_SZ, REG_BINARY, ... so the layers above pass them through.
enum ValueType : uint32_t {
  kNone = 0,
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kMultiString = 7,
  kQword = 11,
};

struct Value {
  std::string name;  // as first written
  uint32_t type = kNone;
  std::vector<uint8_t> data;
};

enum class Result {
  kOk,
  kNotFound,    // the key (or value) does not exist
  kHasSubkeys,  // a key with subkeys cannot be deleted
  kBadName,     // empty component, or a value name with a path separator
  kIoError,     // the state file could not be written; the change is kept in memory
};

class Store {
 public:
  // A store kept in `file` (created on the first change); an existing file is loaded. A file
  // that cannot be parsed is set aside as <file>.corrupt and the store starts empty, so that a
  // damaged state never keeps the machine from booting.
  static std::unique_ptr<Store> OpenFile(const std::filesystem::path& file);
  // A store that lives only in memory (tests, or a machine without a state folder).
  static std::unique_ptr<Store> InMemory();

  // Creates the key and any missing parents. `isVolatile` keys (and everything below them) are
  // never written to the file. `created` tells whether the key was new.
  Result CreateKey(const std::string& path, bool isVolatile = false, bool* created = nullptr);
  bool KeyExists(const std::string& path) const;
  Result DeleteKey(const std::string& path);

  Result SetValue(const std::string& path, const std::string& name, uint32_t type, const std::vector<uint8_t>& data);
  std::optional<Value> GetValue(const std::string& path, const std::string& name) const;
  Result DeleteValue(const std::string& path, const std::string& name);

  // Names of the direct subkeys and of the values, in the order they were created.
  std::vector<std::string> SubKeys(const std::string& path) const;
  std::vector<Value> Values(const std::string& path) const;

  const std::filesystem::path& File() const { return file_; }

 private:
  struct Key {
    std::string name;
    bool isVolatile = false;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;
  };

  explicit Store(std::filesystem::path file);
  static std::optional<std::vector<std::string>> SplitPath(const std::string& path);
  Key* Find(const std::string& path) const;
  Key* FindParts(const std::vector<std::string>& parts, size_t depth) const;
  Result Persist() const;
  void Load();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<Key> root_;
};

}  // namespace ruvo::registry
