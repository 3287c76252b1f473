// The socket link's messages between a program and a running machine. One message is one
// SOCK_SEQPACKET record: a header (kind, sequence number) and fields written in order, each
// integer little-endian at its own width, each string or byte run as a 32-bit length and the
// bytes. Addresses travel as 64-bit numbers whatever the program's width, so a 32-bit program
// sends the same records as a 64-bit one. The machine reads everything a program sends as
// hostile: a Reader stops at the first field that is not there in full.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace win32emu::wire {

inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kMaxMessage = 64 * 1024;
inline constexpr uint32_t kMaxWaitHandles = 64;

enum class Kind : uint32_t {
  // program -> machine; each answered by a Reply with the same sequence number (Debug is not)
  Hello = 1,  // version, view area base, view area bytes, process name, user name, pointer bytes (4 or 8),
              // address of the probe and its value (where the machine finds the program's memory)
  Open,       // access, NT path (UTF-16)
  Close,      // handle
  Ioctl,      // request id, handle, code, input address, input length, output address, output length
  Cancel,     // handle, scope, request id
  CreateEvent,
  SetEvent,
  ResetEvent,
  Wait,  // count, handles, wait all, has timeout, timeout ns, alert
  Interfaces,
  Subscribe,
  CreateKey,
  KeyExists,
  SubKeys,
  GetValue,
  SetValue,
  DeleteValue,
  Now,
  Counter,
  Debug,
  End,
  // machine -> program
  Reply = 100,
  Completion,  // request id, status, information
  Event,       // kind, class GUID, symbolic link
  MapView,     // address, bytes, writable; the pages' file descriptor rides along (SCM_RIGHTS)
  UnmapView,   // address, bytes
  Refused,     // why the machine does not take the program (text); the connection ends with it
};

struct Header {
  uint32_t kind;
  uint32_t seq;
};

class Writer {
 public:
  Writer(Kind kind, uint32_t seq) { Put(Header{static_cast<uint32_t>(kind), seq}); }
  template <typename T>
  Writer& Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    Append(&value, sizeof(T));
    return *this;
  }
  Writer& Bytes(const void* bytes, size_t length) {
    Put(static_cast<uint32_t>(length));
    Append(bytes, length);
    return *this;
  }
  Writer& Str(const std::string& text) { return Bytes(text.data(), text.size()); }
  Writer& Str16(const std::u16string& text) { return Bytes(text.data(), text.size() * sizeof(char16_t)); }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  void Append(const void* bytes, size_t length) {
    if (length == 0)
      return;
    const size_t at = data_.size();
    data_.resize(at + length);
    memcpy(data_.data() + at, bytes, length);
  }
  std::vector<uint8_t> data_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  template <typename T>
  T Get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (!Take(&value, sizeof(T)))
      ok_ = false;
    return value;
  }
  std::vector<uint8_t> Bytes() {
    const uint32_t length = Get<uint32_t>();
    std::vector<uint8_t> bytes;
    if (!ok_ || length > length_ - at_) {
      ok_ = false;
      return bytes;
    }
    bytes.assign(data_ + at_, data_ + at_ + length);
    at_ += length;
    return bytes;
  }
  std::string Str() {
    const std::vector<uint8_t> bytes = Bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  std::u16string Str16() {
    const std::vector<uint8_t> bytes = Bytes();
    if (bytes.size() % sizeof(char16_t) != 0) {
      ok_ = false;
      return {};
    }
    std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
    if (!bytes.empty())
      memcpy(text.data(), bytes.data(), bytes.size());
    return text;
  }
  // True while every field asked for was there in full.
  bool Ok() const { return ok_; }
  bool AtEnd() const { return at_ == length_; }

 private:
  bool Take(void* out, size_t length) {
    if (!ok_ || length > length_ - at_)
      return false;
    memcpy(out, data_ + at_, length);
    at_ += length;
    return true;
  }
  const uint8_t* data_;
  size_t length_;
  size_t at_ = 0;
  bool ok_ = true;
};

// One message out, with a descriptor to pass along or -1. False when the peer is gone, or, unless
// `block`, when the socket would block (the machine never waits for a program that does not read).
bool SendMessage(int socket, const std::vector<uint8_t>& data, int fd = -1, bool block = false);
// One message in: its bytes and the descriptor that came with it (or -1). False on end or error,
// also for a message larger than kMaxMessage (a record cut short).
bool ReceiveMessage(int socket, std::vector<uint8_t>* data, int* fd);

}  // namespace win32emu::wire
