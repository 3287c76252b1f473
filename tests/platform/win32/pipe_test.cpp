// Named pipes between threads of one program and between two programs: messages and bytes,
// overlapped requests, and what each side hears when the other closes, disconnects or is busy.
#include <algorithm>
#include <atomic>
#include <thread>

#include "standalone_fixture.h"

namespace win32test {
namespace {

// Message-type pipes read as messages, with blocking calls.
constexpr DWORD kMessagePipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
// Byte-type pipes read as bytes, with blocking calls.
constexpr DWORD kBytePipe = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

class Pipes : public Standalone {
 protected:
  static HANDLE Server(const std::u16string& name, DWORD pipeMode = kMessagePipe, DWORD instances = 1,
                       DWORD openFlags = 0) {
    // The server side is duplex with 4096-byte in and out buffers, a default timeout of 0 and
    // default security. openFlags adds flags such as FILE_FLAG_OVERLAPPED.
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | openFlags, pipeMode, instances, 4096, 4096, 0, nullptr);
  }
  static HANDLE Client(const std::u16string& name, DWORD flags = 0) {
    // The client opens read-write with no sharing and only an existing pipe. flags can add
    // FILE_FLAG_OVERLAPPED.
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  static void MessageMode(HANDLE client) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    // A client starts in byte read mode; this switches it to message reads. An ASSERT failure here
    // ends only this helper, and the caller carries on.
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) << GetLastError();
  }
  static bool Write(HANDLE pipe, const std::string& data) {
    DWORD written = 0;
    // Success only when the whole string went out in one synchronous write.
    return WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
  }
  // One read: the bytes, and the error when it failed (ERROR_MORE_DATA keeps the bytes).
  struct Read {
    std::string data;
    DWORD error;
  };
  static Read ReadOnce(HANDLE pipe, size_t size) {
    std::string buffer(size, '\0');
    DWORD read = 0;
    // The buffer is cut back to the bytes read, so with ERROR_MORE_DATA it holds the first part of
    // the message.
    const BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(size), &read, nullptr);
    // The error is taken straight after ReadFile, before any other call can change it.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    buffer.resize(read);
    return {buffer, error};
  }
};

TEST_F(Pipes, EachWriteIsOneMessageBetweenThreads) {
  // The sizes include an empty message, and the largest is many times the 4096-byte pipe buffer.
  const std::string sizes[] = {std::string(), std::string("x"), std::string(20, 'l'), std::string(4096, 'p'),
                               std::string(200000, 'f')};  // the last is sent in fragments
  const std::u16string name = PipeName("messages");
  HANDLE server = Server(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  // The client may open before ConnectNamedPipe runs, which is why ERROR_PIPE_CONNECTED also
  // counts as connected.
  std::thread client([&] {
    HANDLE pipe = Client(name);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    // Each copy is filled by position, 'a' + i % 26 (index 27 is 'b'), so a lost or reordered
    // fragment changes the contents.
    for (std::string message : sizes) {
      for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>('a' + i % 26);
      EXPECT_TRUE(Write(pipe, message)) << GetLastError();
    }
    CloseHandle(pipe);
  });
  EXPECT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  for (std::string expected : sizes) {
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] = static_cast<char>('a' + i % 26);
    // The read buffer is larger than the largest message, so each read must return exactly one
    // whole message. The empty message reads as 0 bytes with success.
    const Read read = ReadOnce(server, 300000);
    EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(read.data.size(), expected.size());
    EXPECT_EQ(read.data, expected);
  }
  // Once every message is read and the client has closed, a read reports ERROR_BROKEN_PIPE.
  EXPECT_EQ(ReadOnce(server, 16).error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the client has gone";
  client.join();
  EXPECT_TRUE(CloseHandle(server));
}

TEST_F(Pipes, AMessageTooLongForTheBufferComesInPiecesWithMoreData) {
  const std::u16string name = PipeName("more");
  HANDLE server = Server(name);
  HANDLE client = Client(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  // Without message reads, the 4-byte read below would simply take bytes, with no ERROR_MORE_DATA.
  MessageMode(client);
  ASSERT_TRUE(Write(server, "0123456789"));
  ASSERT_TRUE(Write(server, "next"));
  // The 4-byte buffer takes "0123" of the 10-byte message and leaves the rest for the next read.
  const Read first = ReadOnce(client, 4);
  EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(first.data, "0123");
  DWORD total = 0, left = 0;
  // total counts every byte waiting (6 left plus 4 of "next" = 10); left counts only what remains
  // of the current message.
  ASSERT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, &total, &left));
  EXPECT_EQ(total, 10u) << "the rest of the message and the next";
  EXPECT_EQ(left, 6u);
  const Read rest = ReadOnce(client, 100);
  EXPECT_EQ(rest.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(rest.data, "456789");
  EXPECT_EQ(ReadOnce(client, 100).data, "next");
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(Pipes, ByteModeReadsAcrossMessagesAndAByteTypePipeHasNoMessageMode) {
  const std::u16string name = PipeName("bytes");
  HANDLE server = Server(name);
  HANDLE client = Client(name);  // a client reads bytes until it asks for messages
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(Write(server, "abc"));
  ASSERT_TRUE(Write(server, "def"));
  // Reading before both writes arrive could return fewer bytes, so the test polls until all 6 are
  // waiting.
  ASSERT_TRUE(WaitUntil([&] {
    DWORD total = 0;
    return PeekNamedPipe(client, nullptr, 0, nullptr, &total, nullptr) && total == 6;
  }));
  // Byte reads ignore message boundaries: 5 bytes span "abc" and "de".
  EXPECT_EQ(ReadOnce(client, 5).data, "abcde");
  EXPECT_EQ(ReadOnce(client, 5).data, "f");
  CloseHandle(client);
  CloseHandle(server);

  const std::u16string byteName = PipeName("bytetype");
  HANDLE byteServer = Server(byteName, kBytePipe);
  HANDLE byteClient = Client(byteName);
  ASSERT_NE(byteClient, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD mode = PIPE_READMODE_MESSAGE;
  // A byte-type pipe refuses message read mode on its client.
  EXPECT_FALSE(SetNamedPipeHandleState(byteClient, &mode, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A byte type with message read mode is refused at creation.
  EXPECT_EQ(Server(PipeName("bad"), PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(byteClient);
  CloseHandle(byteServer);
}

TEST_F(Pipes, MessagesCrossBetweenTwoProgramsWithAnOverlappedServer) {
  const std::u16string name = PipeName("programs");
  HANDLE server = Server(name, kMessagePipe, 1, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED connect{};
  connect.hEvent = event;
  // With no client yet, the overlapped connect must pend. The manual-reset event is signalled when
  // a client arrives.
  ASSERT_FALSE(ConnectNamedPipe(server, &connect));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  std::string narrow;
  // Only the low byte of each unit is kept, which holds the name as long as it is ASCII.
  for (char16_t c : name)
    narrow += static_cast<char>(c);
  const int helper = StartHelper({"pipe-echo", narrow, "3"});
  ASSERT_GT(helper, 0);
  // The event fires once the helper program opens the pipe, and GetOverlappedResult confirms the
  // connect succeeded.
  ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  DWORD bytes = 99;
  ASSERT_TRUE(GetOverlappedResult(server, &connect, &bytes, FALSE)) << GetLastError();
  // The last message is longer than the 4096-byte pipe buffer.
  const std::string messages[] = {"sr44100", "lc256", std::string(70000, 'z')};
  for (const std::string& message : messages) {
    OVERLAPPED write{};
    write.hEvent = event;
    DWORD written = 0;
    // The write may finish at once or pend. Both paths wait in GetOverlappedResult, so the one
    // event can be reused for the next request.
    if (!WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &written, &write)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(server, &write, &written, TRUE)) << GetLastError();
    EXPECT_EQ(written, message.size());
    // Large enough for "echo:" plus the 70000-byte message.
    std::string answer(100000, '\0');
    OVERLAPPED read{};
    read.hEvent = event;
    DWORD got = 0;
    if (!ReadFile(server, answer.data(), static_cast<DWORD>(answer.size()), &got, &read)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(server, &read, &got, TRUE)) << GetLastError();
    answer.resize(got);
    EXPECT_EQ(answer, "echo:" + message);
  }
  // The helper's exit code must be 0 once the exchange is done.
  EXPECT_EQ(WaitHelper(helper), 0);
  CloseHandle(event);
  CloseHandle(server);
}

TEST_F(Pipes, OverlappedReadReportsThroughItsEventAndTheCompletionPort) {
  // The completion key given to the port, which each dequeued completion must carry back.
  constexpr ULONG_PTR kKey = 0xC0FFEE;
  const std::u16string name = PipeName("overlapped");
  HANDLE server = Server(name);
  HANDLE client = Client(name, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  MessageMode(client);
  // Once associated, every overlapped request on the client queues a completion to this port.
  HANDLE port = CreateIoCompletionPort(client, nullptr, kKey, 0);
  ASSERT_NE(port, nullptr);
  // The event starts signalled, so the timeout check below proves that issuing the read reset it.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  char buffer[4] = {};
  OVERLAPPED read{};
  read.hEvent = event;
  ASSERT_FALSE(ReadFile(client, buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "reset when issued";
  // A 7-byte message against a 4-byte read.
  ASSERT_TRUE(Write(server, "toolong"));
  ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  DWORD bytes = 0;
  // The read ends with ERROR_MORE_DATA and 4 bytes.
  EXPECT_FALSE(GetOverlappedResult(client, &read, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::string(buffer, 4), "tool");
  ULONG_PTR key = 0;
  LPOVERLAPPED done = nullptr;
  // The port reports the same failure, key and OVERLAPPED address.
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(key, kKey);
  EXPECT_EQ(done, &read);
  // The rest is there already: the read finishes at once, and still reports to the port.
  OVERLAPPED rest{};
  // Without an event, the read of the 3 waiting bytes completes synchronously.
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &bytes, &rest)) << GetLastError();
  EXPECT_EQ(std::string(buffer, bytes), "ong");
  // A request that finished at once still queues a completion to the port.
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE));
  EXPECT_EQ(done, &rest);
  // A read nobody answers ends by CancelIoEx.
  ASSERT_FALSE(ReadFile(client, buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // Once cancelled, the read ends with ERROR_OPERATION_ABORTED, and a second cancel finds nothing
  // to cancel (ERROR_NOT_FOUND).
  EXPECT_TRUE(CancelIoEx(client, &read));
  EXPECT_FALSE(GetOverlappedResult(client, &read, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(CancelIoEx(client, &read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  CloseHandle(event);
  CloseHandle(port);
  CloseHandle(client);
  CloseHandle(server);
}

// What a side hears after the other one closed its handle or the server disconnected.
enum class Step { Nothing, ClientCloses, ServerCloses, ServerDisconnects };
enum class Call { ServerRead, ServerWrite, ServerConnect, ClientRead, ClientWrite };
// One end-of-connection case: what happens first, which call follows, and the error that call must
// give.
struct EndCase {
  const char* name;
  Step step;
  Call call;
  DWORD error;
};

TEST_F(Pipes, EachSideHearsHowTheOtherLeft) {
  const EndCase cases[] = {
      {"server read, no client yet", Step::Nothing, Call::ServerRead, ERROR_PIPE_LISTENING},
      {"connect after the client came", Step::Nothing, Call::ServerConnect, ERROR_PIPE_CONNECTED},
      {"server read, client closed", Step::ClientCloses, Call::ServerRead, ERROR_BROKEN_PIPE},
      {"server write, client closed", Step::ClientCloses, Call::ServerWrite, ERROR_NO_DATA},
      {"connect, client came and closed", Step::ClientCloses, Call::ServerConnect, ERROR_NO_DATA},
      {"client read, server closed", Step::ServerCloses, Call::ClientRead, ERROR_BROKEN_PIPE},
      {"client write, server closed", Step::ServerCloses, Call::ClientWrite, ERROR_NO_DATA},
      {"client read, server disconnected", Step::ServerDisconnects, Call::ClientRead, ERROR_PIPE_NOT_CONNECTED},
      {"client write, server disconnected", Step::ServerDisconnects, Call::ClientWrite, ERROR_PIPE_NOT_CONNECTED},
      {"server read after disconnect", Step::ServerDisconnects, Call::ServerRead, ERROR_PIPE_NOT_CONNECTED},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the same name. Every iteration closes its server before the next one
    // creates it.
    const std::u16string name = PipeName("ends");
    HANDLE server = Server(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = INVALID_HANDLE_VALUE;
    // Only "server read, no client yet" runs with no client. In the connect case with
    // Step::Nothing, the client is already there, hence ERROR_PIPE_CONNECTED.
    if (c.call != Call::ServerRead || c.step != Step::Nothing) {
      client = Client(name);
      ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    }
    if (c.step == Step::ClientCloses)
      CloseHandle(client);
    if (c.step == Step::ServerCloses)
      CloseHandle(server);
    if (c.step == Step::ServerDisconnects) {
      // Disconnecting leaves the server handle open; only the connection ends.
      ASSERT_TRUE(DisconnectNamedPipe(server));
    }
    // ok starts TRUE so that the check after the switch proves the call itself failed.
    BOOL ok = TRUE;
    char byte = 'b';
    DWORD count = 0;
    switch (c.call) {
      case Call::ServerRead:
        ok = ReadFile(server, &byte, 1, &count, nullptr);
        break;
      case Call::ServerWrite:
        ok = WriteFile(server, &byte, 1, &count, nullptr);
        break;
      case Call::ServerConnect:
        ok = ConnectNamedPipe(server, nullptr);
        break;
      case Call::ClientRead:
        ok = ReadFile(client, &byte, 1, &count, nullptr);
        break;
      case Call::ClientWrite:
        ok = WriteFile(client, &byte, 1, &count, nullptr);
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
    // A handle already closed by the step is skipped, so nothing is closed twice.
    if (c.step != Step::ClientCloses && client != INVALID_HANDLE_VALUE)
      CloseHandle(client);
    if (c.step != Step::ServerCloses)
      CloseHandle(server);
  }
}

TEST_F(Pipes, DataWrittenBeforeAClientLeavesIsStillReadButNotAfterADisconnect) {
  const std::u16string name = PipeName("left");
  HANDLE server = Server(name);
  HANDLE client = Client(name);
  ASSERT_TRUE(Write(client, "twenty bytes message"));  // as a client that writes and closes at once
  CloseHandle(client);
  // Connecting after the client came and closed gives ERROR_NO_DATA, yet what the client wrote is
  // still readable.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_EQ(ReadOnce(server, 20).data, "twenty bytes message");
  EXPECT_EQ(ReadOnce(server, 20).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(server);

  const std::u16string other = PipeName("discarded");
  server = Server(other);
  client = Client(other);
  ASSERT_TRUE(Write(server, "unread"));
  // Disconnecting throws away what the client had not read.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  const Read read = ReadOnce(client, 20);
  EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED)) << "unread data is discarded";
  EXPECT_EQ(read.data, "");
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(Pipes, MissingAndBusyPipes) {
  const std::u16string missing = PipeName("missing");
  EXPECT_EQ(Client(missing), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // On a name with no server, the wait fails at once instead of waiting forever.
  EXPECT_FALSE(WaitNamedPipeW(missing.c_str(), NMPWAIT_WAIT_FOREVER));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  const std::u16string name = PipeName("busy");
  HANDLE server = Server(name);
  // The single instance is free, so the wait succeeds immediately.
  EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 0)) << "a new instance listens";
  HANDLE first = Client(name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // The 20-millisecond wait ends with ERROR_SEM_TIMEOUT while the only instance is taken.
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 20));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(Server(name), INVALID_HANDLE_VALUE) << "one instance only";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // Disconnected, the instance takes no client until the server connects it again.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // The second client waits until the main thread's ConnectNamedPipe puts the instance back to
  // listening.
  std::thread second([&] {
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER));
    HANDLE client = Client(name);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(client);
  });
  EXPECT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError();
  second.join();
  // The first client's handle still refers to the connection that was cut.
  CloseHandle(first);
  // Closed by its server, the instance lives on while a client holds it: busy, then gone.
  HANDLE last = nullptr;
  // The third client keeps its handle while the server closes. The name answers busy until that
  // handle goes, then ERROR_FILE_NOT_FOUND.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  std::thread third([&] {
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER));
    last = Client(name);
    EXPECT_NE(last, INVALID_HANDLE_VALUE);
  });
  EXPECT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError();
  third.join();
  CloseHandle(server);
  EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  CloseHandle(last);
  EXPECT_TRUE(
      WaitUntil([&] { return Client(name) == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND; }));
}

TEST_F(Pipes, InstancesServeOneClientEachUpToTheLimit) {
  const std::u16string name = PipeName("instances");
  // Both instances allow at most 2 of this name.
  HANDLE first = Server(name, kMessagePipe, 2);
  HANDLE second = Server(name, kMessagePipe, 2);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Server(name, kMessagePipe, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // A further instance of a different type is refused with ERROR_ACCESS_DENIED, not
  // ERROR_PIPE_BUSY.
  EXPECT_EQ(Server(name, kBytePipe, 2), INVALID_HANDLE_VALUE) << "another type";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // FILE_FLAG_FIRST_PIPE_INSTANCE succeeds for a fresh name but fails where instances already
  // exist.
  HANDLE firstOfItsName = Server(PipeName("first"), kMessagePipe, 2, FILE_FLAG_FIRST_PIPE_INSTANCE);
  EXPECT_NE(firstOfItsName, INVALID_HANDLE_VALUE);
  CloseHandle(firstOfItsName);
  EXPECT_EQ(Server(name, kMessagePipe, 2, FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Each client takes one free instance, so a third client is busy.
  HANDLE a = Client(name);
  HANDLE b = Client(name);
  ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  ASSERT_TRUE(Write(a, "to a server"));
  ASSERT_TRUE(Write(b, "to the other"));
  // Which client landed on which instance is not fixed, so the messages are compared as a sorted
  // set.
  std::vector<std::string> heard = {ReadOnce(first, 64).data, ReadOnce(second, 64).data};
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"to a server", "to the other"}));
  for (HANDLE h : {a, b, first, second})
    CloseHandle(h);
}

TEST_F(Pipes, FlushReturnsOnceTheOtherSideHasReadEverything) {
  const std::u16string name = PipeName("flush");
  HANDLE server = Server(name);
  HANDLE client = Client(name);
  ASSERT_TRUE(Write(server, "first"));
  ASSERT_TRUE(Write(server, "second"));
  // The flag is shared between threads, so it is atomic.
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    // FlushFileBuffers blocks until the client has read both messages.
    EXPECT_TRUE(FlushFileBuffers(server)) << GetLastError();
    flushed = true;
  });
  // The pause gives a flush that did not block time to return. It can only show the flush had not
  // returned yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(flushed.load()) << "nothing read yet";
  EXPECT_EQ(ReadOnce(client, 5).data, "first");
  EXPECT_EQ(ReadOnce(client, 6).data, "second");
  flusher.join();
  EXPECT_TRUE(flushed.load());
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(Pipes, NamesAndModesOutsideWhatIsProvided) {
  struct Bad {
    const char16_t* name;
    DWORD openMode;
    DWORD pipeMode;
    DWORD instances;
    DWORD error;
  };
  // The cases cover a wrong prefix, an empty name, no access mode, instance counts of 0 and 256,
  // inbound-only access and PIPE_NOWAIT.
  const Bad cases[] = {
      {u"\\\\.\\pipes\\x", PIPE_ACCESS_DUPLEX, kMessagePipe, 1, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\", PIPE_ACCESS_DUPLEX, kMessagePipe, 1, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\ok", 0, kMessagePipe, 1, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\ok", PIPE_ACCESS_DUPLEX, kMessagePipe, 0, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\ok", PIPE_ACCESS_DUPLEX, kMessagePipe, 256, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\ok", PIPE_ACCESS_INBOUND, kMessagePipe, 1, ERROR_NOT_SUPPORTED},
      {u"\\\\.\\pipe\\ok", PIPE_ACCESS_DUPLEX, kMessagePipe | PIPE_NOWAIT, 1, ERROR_NOT_SUPPORTED},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.openMode << " " << c.pipeMode << " " << c.instances);
    // Buffer sizes and timeout are 0. Each case must fail with its own error.
    EXPECT_EQ(CreateNamedPipeW(c.name, c.openMode, c.pipeMode, c.instances, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace win32test
