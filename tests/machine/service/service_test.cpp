// The machine as a service: programs in Linux processes of their own reach a running machine
// over the socket link, each one a process on its kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "machine.h"
#include "ntemu/kernel.h"
#include "signal_spec.h"
#include "support/temp_folder.h"
#include "win32emu/machine_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A service test program (service_test_program.cpp) in a process of its own, spoken to a line at a
// time.
class Program {
 public:
  explicit Program(const std::filesystem::path& socket) {
    int toChild[2];
    int fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    setenv("RUVO_MACHINE", socket.c_str(), 1);
    char* argv[] = {const_cast<char*>(SERVICE_TEST_PROGRAM), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, SERVICE_TEST_PROGRAM, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fclose(in_);
    fclose(out_);
  }
  // Sends a command and answers the program's reply line.
  std::string Ask(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    return Line();
  }
  // The program's next line.
  std::string Line() {
    char line[256] = {};
    if (std::fgets(line, sizeof(line), out_) == nullptr)
      return "<no answer>";
    std::string answer(line);
    while (!answer.empty() && answer.back() == '\n')
      answer.pop_back();
    return answer;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class ServedMachine : public ::testing::Test {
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
  // Until the machine has run down every program that left.
  void WaitForNoPrograms() {
    while (!server_->Programs().empty())
      std::this_thread::sleep_for(1ms);
  }

  testsupport::TempFolder state_{"ruvo-service"};
  std::unique_ptr<ruvo::machine::Machine> machine_;
  std::filesystem::path socket_;
  std::unique_ptr<win32emu::MachineServer> server_;
};

TEST_F(ServedMachine, TwoProgramsUseTheDeviceAtOnceAndOneSeesTheDriverWriteItsStatusBlock) {
  Program watcher(socket_);
  Program setter(socket_);
  EXPECT_EQ(watcher.Ask("open"), "opened 1");
  EXPECT_EQ(setter.Ask("open"), "opened 1");
  const std::string mapped = watcher.Ask("map");
  ASSERT_EQ(mapped.rfind("mapped ", 0), 0u) << mapped;
  EXPECT_NE(mapped, "mapped 64");
  ASSERT_EQ(server_->Programs().size(), 2u);
  // The other program's request makes the driver write the new period into the status block,
  // where the first program reads it in its own memory.
  EXPECT_EQ(setter.Ask("buffer 64"), "buffer ok");
  EXPECT_EQ(watcher.Ask("see-frames 64"), "saw 64");
  EXPECT_EQ(watcher.Ask("quit"), "bye");
  EXPECT_EQ(setter.Ask("quit"), "bye");
  EXPECT_EQ(watcher.Exit(), 0);
  EXPECT_EQ(setter.Exit(), 0);
}

TEST_F(ServedMachine, AProgramKilledMidRequestLeavesNothingOutstandingAndTheNextIsServed) {
  const ntemu::PoolUsage before = ntemu::DriverPoolOutstanding();
  Program doomed(socket_);
  EXPECT_EQ(doomed.Ask("open"), "opened 1");
  EXPECT_EQ(doomed.Ask("map").rfind("mapped ", 0), 0u);
  EXPECT_EQ(doomed.Ask("notify 4"), "queued 4");
  EXPECT_EQ(doomed.Ask("wait-notify"), "waiting");  // and a thread of the program waits for it
  ASSERT_EQ(server_->Programs().size(), 1u);
  EXPECT_EQ(server_->Programs()[0].views, 1u);
  EXPECT_EQ(ntemu::UserRequestsInFlight(), 5u);
  doomed.Kill();
  WaitForNoPrograms();
  EXPECT_EQ(ntemu::UserRequestsInFlight(), 0u);
  const ntemu::PoolUsage after = ntemu::DriverPoolOutstanding();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  // The driver let go of the dead program's status mapping: the next one gets it.
  Program next(socket_);
  EXPECT_EQ(next.Ask("open"), "opened 1");
  EXPECT_EQ(next.Ask("map").rfind("mapped ", 0), 0u);
  EXPECT_EQ(next.Ask("quit"), "bye");
  EXPECT_EQ(next.Exit(), 0);
}

TEST_F(ServedMachine, AProgramWaitingWhenTheMachineStopsIsWokenAndTheMachineStops) {
  Program waiter(socket_);
  EXPECT_EQ(waiter.Ask("open"), "opened 1");
  EXPECT_EQ(waiter.Ask("wait-notify"), "waiting");
  std::this_thread::sleep_for(50ms);  // the program's wait reaches the machine
  server_.reset();                    // returns once the program has run down, its wait ended
  EXPECT_EQ(waiter.Line(), "wait ended failed");
  EXPECT_EQ(waiter.Ask("quit"), "bye");
  EXPECT_EQ(waiter.Exit(), 0);
}

}  // namespace
