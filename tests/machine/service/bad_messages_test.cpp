// What a program sends the machine is hostile until checked: a message that does not parse
// disconnects its sender, an address it does not have fails its request, and the machine serves
// the others throughout.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "control_request.h"
#include "machine.h"
#include "ntemu/registry.h"
#include "support/temp_folder.h"
#include "win32emu/machine_server.h"
#include "win32emu/socket_link.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using win32emu::wire::Kind;
using win32emu::wire::Writer;

constexpr GUID kControlClass = {0xB3EF9474, 0x7407, 0x4116, {0x95, 0x2C, 0xFF, 0x92, 0x10, 0xAF, 0x14, 0x74}};

// Where the machine finds this process's memory: a value at an address of its own.
const uint64_t kProbe = 0x0123456789ABCDEFull;

Writer HelloMessage(uint32_t seq, uint64_t viewBase, uint64_t viewBytes, uint8_t pointerBytes = 8) {
  Writer hello(Kind::Hello, seq);
  hello.Put(win32emu::wire::kVersion).Put(viewBase).Put(viewBytes).Str("raw").Str("user");
  hello.Put(pointerBytes).Put(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&kProbe))).Put(kProbe);
  return hello;
}

// A program that speaks the link's messages by hand.
class RawProgram {
 public:
  static uint32_t KindOf(const std::vector<uint8_t>& message) {
    return win32emu::wire::Reader(message.data(), message.size()).Get<win32emu::wire::Header>().kind;
  }
  static uint32_t SeqOf(const std::vector<uint8_t>& message) {
    return win32emu::wire::Reader(message.data(), message.size()).Get<win32emu::wire::Header>().seq;
  }
  explicit RawProgram(const std::filesystem::path& path) {
    socket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval limit{30, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RawProgram() {
    if (socket_ >= 0)
      close(socket_);
  }
  bool Send(const std::vector<uint8_t>& bytes, int flags = 0) {
    return send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags) == static_cast<ssize_t>(bytes.size());
  }
  // The next message's bytes; empty once the machine has closed the connection.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> bytes(win32emu::wire::kMaxMessage);
    const ssize_t got = recv(socket_, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  void Hello() {
    Send(HelloMessage(1, 0x7f0000000000, 1 << 20).Data());
    ASSERT_FALSE(Next().empty());
  }
  // The answer's status, after the header.
  static int32_t StatusOf(const std::vector<uint8_t>& answer) {
    win32emu::wire::Reader in(answer.data(), answer.size());
    in.Get<win32emu::wire::Header>();
    return in.Get<int32_t>();
  }
  // Sends a request and answers its reply (completions and other replies are passed over).
  std::vector<uint8_t> Ask(const Writer& request) {
    Send(request.Data());
    const uint32_t seq = SeqOf(request.Data());
    for (std::vector<uint8_t> message = Next(); !message.empty(); message = Next()) {
      if (KindOf(message) == static_cast<uint32_t>(Kind::Reply) && SeqOf(message) == seq)
        return message;
    }
    return {};
  }
  // A new event of the program's: its handle.
  uint64_t NewEvent(uint32_t seq) {
    const std::vector<uint8_t> answer = Ask(std::move(Writer(Kind::CreateEvent, seq).Put(uint8_t{1}).Put(uint8_t{0})));
    win32emu::wire::Reader in(answer.data(), answer.size());
    in.Get<win32emu::wire::Header>();
    EXPECT_EQ(in.Get<int32_t>(), STATUS_SUCCESS);
    return in.Get<uint64_t>();
  }
  // True when a message arrives within `limit`.
  bool Arrives(std::chrono::milliseconds limit) {
    pollfd wanted{socket_, POLLIN, 0};
    return poll(&wanted, 1, static_cast<int>(limit.count())) == 1;
  }
  void Leave() {
    close(socket_);
    socket_ = -1;
  }

 private:
  int socket_ = -1;
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ruvo::machine::MachineOptions options;
    options.stateFolder = state_.Path();
    std::string error;
    machine_ = ruvo::machine::Machine::Boot(options, &error);
    ASSERT_NE(machine_, nullptr) << error;
    ASSERT_TRUE(machine_->Plug(&error)) << error;
    socket_ = state_.Path() / "machine.sock";
    server_ = win32emu::MachineServer::Start(machine_->Kernel(), socket_, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  void TearDown() override {
    server_.reset();
    machine_.reset();
  }

  testsupport::TempFolder state_{"ruvo-hostile"};
  std::unique_ptr<ruvo::machine::Machine> machine_;
  std::filesystem::path socket_;
  std::unique_ptr<win32emu::MachineServer> server_;
  std::string error_;
};

struct BadMessage {
  const char* what;
  bool hello;  // sent after a hello
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Bytes(Writer writer) { return writer.Data(); }

TEST_F(Hostile, AMessageThatDoesNotParseDisconnectsOnlyItsSender) {
  const BadMessage cases[] = {
      {"half a header", false, {1, 0, 0}},
      {"an unknown kind", false, Bytes(Writer(static_cast<Kind>(999), 1))},
      {"a request before the hello", false, Bytes(std::move(Writer(Kind::Close, 1).Put(uint64_t{4})))},
      {"a truncated hello", false, Bytes(std::move(Writer(Kind::Hello, 1).Put(win32emu::wire::kVersion)))},
      {"a hello of the link's first version", false,
       Bytes(std::move(Writer(Kind::Hello, 1)
                           .Put(uint32_t{1})
                           .Put(uint64_t{0x7f0000000000})
                           .Put(uint64_t{4096})
                           .Str("x")
                           .Str("u")))},
      {"a hello with its view area at 0", false, Bytes(HelloMessage(1, 0, 4096))},
      {"a view area past user space", false, Bytes(HelloMessage(1, 0xffff800000000000, 4096))},
      {"a 32-bit program's view area above 4 GiB", false, Bytes(HelloMessage(1, 0x100000000, 4096, 4))},
      {"a program of a width that does not exist", false, Bytes(HelloMessage(1, 0x7f0000000000, 4096, 2))},
      {"a second hello", true, Bytes(HelloMessage(2, 0x7f0000000000, 4096))},
      {"a truncated control request", true, Bytes(std::move(Writer(Kind::Ioctl, 2).Put(uint64_t{1}).Put(uint32_t{4})))},
      {"a string longer than its message", true, Bytes(std::move(Writer(Kind::KeyExists, 2).Put(uint32_t{1000})))},
      {"a wait on more handles than a wait takes", true, Bytes(std::move(Writer(Kind::Wait, 2).Put(uint32_t{65})))},
  };
  RawProgram bystander(socket_);
  bystander.Hello();
  for (const BadMessage& bad : cases) {
    SCOPED_TRACE(bad.what);
    RawProgram sender(socket_);
    if (bad.hello)
      sender.Hello();
    sender.Send(bad.bytes);
    EXPECT_TRUE(sender.Next().empty()) << "the machine closed the connection";
    // The other program is still served.
    bystander.Send(Writer(Kind::Now, 7).Data());
    EXPECT_FALSE(bystander.Next().empty());
  }
}

TEST_F(Hostile, AProgramThatNeverReadsIsDisconnectedAndOthersAreServed) {
  RawProgram bystander(socket_);
  bystander.Hello();
  RawProgram deaf(socket_);
  deaf.Hello();
  // Requests without ever reading an answer, until the machine has closed the connection.
  for (;;) {
    if (deaf.Send(Writer(Kind::Now, 9).Data(), MSG_DONTWAIT))
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      break;
    std::this_thread::sleep_for(1ms);  // the machine has not read the last ones yet
  }
  size_t answers = 0;
  while (!deaf.Next().empty())
    ++answers;
  EXPECT_GT(answers, 0u) << "what the machine had sent is read, then the connection ends";
  bystander.Send(Writer(Kind::Now, 7).Data());
  EXPECT_FALSE(bystander.Next().empty());
}

TEST_F(Hostile, AConnectionThatNeverSaysHelloIsClosed) {
  const int silent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_.c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  pollfd closed{silent, POLLIN, 0};
  EXPECT_EQ(poll(&closed, 1, 60000), 1) << "the machine closed the connection";
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, MSG_DONTWAIT), 0);
  close(silent);
}

TEST_F(Hostile, AnAddressTheProgramDoesNotHaveFailsItsRequestOnly) {
  RawProgram liar(socket_);
  liar.Hello();
  const auto links = ntemu::EnabledDeviceInterfaces(kControlClass);
  ASSERT_FALSE(links.empty());
  Writer open(Kind::Open, 2);
  open.Put(uint32_t{0xC0000000}).Str16(links.front());
  liar.Send(open.Data());
  const std::vector<uint8_t> opened = liar.Next();
  ASSERT_EQ(RawProgram::StatusOf(opened), STATUS_SUCCESS);
  win32emu::wire::Reader in(opened.data(), opened.size());
  in.Get<win32emu::wire::Header>();
  in.Get<int32_t>();
  const uint64_t handle = in.Get<uint64_t>();
  // A control request whose record lies at an address nothing is mapped at (the first page).
  Writer request(Kind::Ioctl, 3);
  request.Put(uint64_t{1})
      .Put(handle)
      .Put(uint32_t{IOCTL_RUVO_CONTROL})
      .Put(uint64_t{16})
      .Put(uint32_t{sizeof(ControlRequest)});
  request.Put(uint64_t{16}).Put(uint32_t{sizeof(ControlRequest)});
  liar.Send(request.Data());
  std::vector<uint8_t> answer = liar.Next();
  while (!answer.empty() && RawProgram::KindOf(answer) != static_cast<uint32_t>(Kind::Reply))
    answer = liar.Next();  // the completion may come first
  EXPECT_EQ(RawProgram::StatusOf(answer), STATUS_ACCESS_VIOLATION);
  // And the program is still served.
  liar.Send(Writer(Kind::Now, 4).Data());
  EXPECT_FALSE(liar.Next().empty());
}

// A wait in progress holds its alert event, not the handle the program named it by: with that
// handle closed (or its number given to another event), the program's rundown still ends the
// wait, whether the program leaves or the machine stops.
TEST_F(Hostile, AWaitWhoseAlertHandleWasClosedEndsAtRundown) {
  for (const bool machineStops : {false, true}) {
    SCOPED_TRACE(machineStops ? "the machine stops" : "the program leaves");
    if (server_ == nullptr)
      server_ = win32emu::MachineServer::Start(machine_->Kernel(), socket_, &error_);
    ASSERT_NE(server_, nullptr) << error_;
    RawProgram waiter(socket_);
    waiter.Hello();
    const uint64_t never = waiter.NewEvent(2);
    uint32_t seq = 3;
    // Until a wait is in progress when its alert's handle closes (one that had not yet taken the
    // alert fails at once, and is tried again).
    bool waiting = false;
    for (int attempt = 0; attempt < 20 && !waiting; ++attempt) {
      const uint64_t alert = waiter.NewEvent(seq++);
      const uint32_t waitSeq = seq++;
      Writer wait(Kind::Wait, waitSeq);
      wait.Put(uint32_t{1}).Put(never).Put(uint8_t{0}).Put(uint8_t{0}).Put(int64_t{0}).Put(alert);
      waiter.Send(wait.Data());
      std::this_thread::sleep_for(20ms);
      const uint32_t closeSeq = seq++;
      waiter.Send(Writer(Kind::Close, closeSeq).Put(alert).Data());
      bool waitAnswered = false;
      for (std::vector<uint8_t> message = waiter.Next(); !message.empty(); message = waiter.Next()) {
        waitAnswered = waitAnswered || RawProgram::SeqOf(message) == waitSeq;
        if (RawProgram::SeqOf(message) == closeSeq)
          break;
      }
      waiting = !waitAnswered && !waiter.Arrives(200ms);
      if (!waiting && !waitAnswered)
        waiter.Next();
    }
    ASSERT_TRUE(waiting);
    if (machineStops) {
      server_.reset();  // returns once every program has run down
      EXPECT_TRUE(waiter.Next().empty()) << "the machine closed the connection";
    } else {
      waiter.Leave();
      for (int i = 0; i < 10000 && !server_->Programs().empty(); ++i)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(server_->Programs().empty()) << "the program was run down";
    }
  }
}

TEST_F(Hostile, AProgramPastTheCapIsToldTheMachineIsFullAndOneThatLeavesMakesRoom) {
  std::vector<std::unique_ptr<RawProgram>> programs;
  for (size_t i = 0; i < win32emu::MachineServer::kMaxPrograms; ++i) {
    programs.push_back(std::make_unique<RawProgram>(socket_));
    programs.back()->Hello();
  }
  std::string error;
  EXPECT_EQ(win32emu::ConnectSocket(socket_, "one-too-many", {}, &error), nullptr);
  EXPECT_NE(error.find("the machine is full"), std::string::npos) << error;
  // The first ones are still served.
  programs.front()->Send(Writer(Kind::Now, 7).Data());
  EXPECT_FALSE(programs.front()->Next().empty());
  programs.pop_back();
  std::unique_ptr<win32emu::MachineLink> next;
  for (int i = 0; i < 1000 && next == nullptr; ++i) {
    next = win32emu::ConnectSocket(socket_, "next", {}, &error);
    if (next == nullptr)
      std::this_thread::sleep_for(10ms);  // until the machine has run the one that left down
  }
  EXPECT_NE(next, nullptr) << error;
}

}  // namespace
