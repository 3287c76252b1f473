#include "registry_store.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

namespace ruvo::registry {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

std::vector<uint8_t> FromHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (text.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length");
  }
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return bytes;
}

template <class Items, class Name>
auto FindByName(Items& items, const std::string& name, Name nameOf) {
  return std::find_if(items.begin(), items.end(), [&](auto& item) { return SameName(nameOf(item), name); });
}

// Subkeys and values are found by name without regard to case.
template <class Key>
auto SubkeyNamed(Key* key, const std::string& name) {
  return FindByName(key->subkeys, name, [](auto& k) -> const std::string& { return k->name; });
}

template <class Key>
auto ValueNamed(Key* key, const std::string& name) {
  return FindByName(key->values, name, [](auto& v) -> const std::string& { return v.name; });
}

}  // namespace

Store::Store(std::filesystem::path file) : file_(std::move(file)), root_(std::make_unique<Key>()) {}

std::unique_ptr<Store> Store::OpenFile(const std::filesystem::path& file) {
  std::unique_ptr<Store> store(new Store(file));
  store->Load();
  return store;
}

std::unique_ptr<Store> Store::InMemory() { return std::unique_ptr<Store>(new Store({})); }

std::optional<std::vector<std::string>> Store::SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  if (!path.empty() && path[0] == '\\') {
    start = 1;
  }
  while (start <= path.size()) {
    const size_t end = std::min(path.find('\\', start), path.size());
    if (end == start) {
      if (end == path.size() && !parts.empty()) {
        break;  // one trailing separator is tolerated
      }
      return std::nullopt;
    }
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Store::Key* Store::FindParts(const std::vector<std::string>& parts, size_t depth) const {
  Key* key = root_.get();
  for (size_t i = 0; i < depth; ++i) {
    auto it = SubkeyNamed(key, parts[i]);
    if (it == key->subkeys.end()) {
      return nullptr;
    }
    key = it->get();
  }
  return key;
}

Store::Key* Store::Find(const std::string& path) const {
  const auto parts = SplitPath(path);
  return parts ? FindParts(*parts, parts->size()) : nullptr;
}

Result Store::CreateKey(const std::string& path, bool isVolatile, bool* created) {
  const auto parts = SplitPath(path);
  if (!parts || parts->empty()) {
    return Result::kBadName;
  }
  std::lock_guard lock(mutex_);
  Key* key = root_.get();
  bool made = false;
  for (const auto& part : *parts) {
    auto it = SubkeyNamed(key, part);
    if (it == key->subkeys.end()) {
      // Only the key asked for is volatile; missing parents made on the way are not,
      // unless they sit below a volatile key themselves.
      const bool last = &part == &parts->back();
      auto child = std::make_unique<Key>();
      child->name = part;
      child->isVolatile = (last && isVolatile) || key->isVolatile;
      key->subkeys.push_back(std::move(child));
      key = key->subkeys.back().get();
      made = true;
    } else {
      key = it->get();
    }
  }
  if (created) {
    *created = made;
  }
  return made ? Persist() : Result::kOk;
}

bool Store::KeyExists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return Find(path) != nullptr;
}

Result Store::DeleteKey(const std::string& path) {
  const auto parts = SplitPath(path);
  if (!parts || parts->empty()) {
    return Result::kBadName;
  }
  std::lock_guard lock(mutex_);
  Key* parent = FindParts(*parts, parts->size() - 1);
  if (!parent) {
    return Result::kNotFound;
  }
  auto it = SubkeyNamed(parent, parts->back());
  if (it == parent->subkeys.end()) {
    return Result::kNotFound;
  }
  if (!(*it)->subkeys.empty()) {
    return Result::kHasSubkeys;
  }
  parent->subkeys.erase(it);
  return Persist();
}

Result Store::SetValue(const std::string& path, const std::string& name, uint32_t type,
                       const std::vector<uint8_t>& data) {
  if (name.find('\\') != std::string::npos) {
    return Result::kBadName;
  }
  std::lock_guard lock(mutex_);
  Key* key = Find(path);
  if (!key) {
    return Result::kNotFound;
  }
  auto it = ValueNamed(key, name);
  if (it == key->values.end()) {
    key->values.push_back(Value{name, type, data});
  } else {
    it->type = type;
    it->data = data;
  }
  return key->isVolatile ? Result::kOk : Persist();
}

std::optional<Value> Store::GetValue(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const Key* key = Find(path);
  if (!key) {
    return std::nullopt;
  }
  auto it = ValueNamed(key, name);
  if (it == key->values.end()) {
    return std::nullopt;
  }
  return *it;
}

Result Store::DeleteValue(const std::string& path, const std::string& name) {
  std::lock_guard lock(mutex_);
  Key* key = Find(path);
  if (!key) {
    return Result::kNotFound;
  }
  auto it = ValueNamed(key, name);
  if (it == key->values.end()) {
    return Result::kNotFound;
  }
  key->values.erase(it);
  return key->isVolatile ? Result::kOk : Persist();
}

std::vector<std::string> Store::SubKeys(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (const Key* key = Find(path)) {
    for (const auto& sub : key->subkeys) {
      names.push_back(sub->name);
    }
  }
  return names;
}

std::vector<Value> Store::Values(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Key* key = Find(path);
  return key ? key->values : std::vector<Value>{};
}

// The file holds one JSON object per persistent key, by full path, in creation order, so that
// a person can read and diff a machine's state.
Result Store::Persist() const {
  if (file_.empty()) {
    return Result::kOk;
  }
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  std::vector<std::pair<std::string, const Key*>> pending;
  for (const auto& top : root_->subkeys) {
    pending.emplace_back(top->name, top.get());
  }
  while (!pending.empty()) {
    auto [path, key] = pending.front();
    pending.erase(pending.begin());
    if (key->isVolatile) {
      continue;
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& v : key->values) {
      values.push_back({{"name", v.name}, {"type", v.type}, {"data", ToHex(v.data)}});
    }
    keys.push_back({{"path", path}, {"values", values}});
    for (const auto& sub : key->subkeys) {
      pending.emplace_back(path + "\\" + sub->name, sub.get());
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const auto temporary = file_.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << nlohmann::ordered_json{{"keys", keys}}.dump(1) << '\n';
    if (!out.flush()) {
      return Result::kIoError;
    }
  }
  std::filesystem::rename(temporary, file_, ec);  // atomic: a crash leaves the old or the new file
  return ec ? Result::kIoError : Result::kOk;
}

void Store::Load() {
  std::ifstream in(file_);
  if (!in) {
    return;
  }
  try {
    const auto doc = nlohmann::json::parse(in);
    auto fresh = std::make_unique<Key>();
    std::swap(root_, fresh);
    for (const auto& entry : doc.at("keys")) {
      const auto path = entry.at("path").get<std::string>();
      const auto parts = SplitPath(path);
      if (!parts) {
        throw std::invalid_argument("bad key path");
      }
      Key* key = root_.get();
      for (const auto& part : *parts) {
        auto it = SubkeyNamed(key, part);
        if (it == key->subkeys.end()) {
          key->subkeys.push_back(std::make_unique<Key>());
          key->subkeys.back()->name = part;
          it = key->subkeys.end() - 1;
        }
        key = it->get();
      }
      for (const auto& v : entry.at("values")) {
        key->values.push_back(Value{v.at("name").get<std::string>(), v.at("type").get<uint32_t>(),
                                    FromHex(v.at("data").get<std::string>())});
      }
    }
  } catch (const std::exception&) {
    root_ = std::make_unique<Key>();
    std::error_code ec;
    std::filesystem::rename(file_, file_.string() + ".corrupt", ec);
  }
}

}  // namespace ruvo::registry
