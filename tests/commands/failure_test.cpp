// How each command fails: handle counts, malformed request regions, ids that
// are unknown or another client's, engines that refuse, the tensor-range
// arithmetic of process, illegal command codes, and replies that cannot be
// written. Every failure answers 1 with its reason as the one reply region
// (unless even that region cannot be written), logs its line and leaves no
// service behind whose id the client never received.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>

#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using FailureTest = CommandTest;

constexpr int kInit = client::kEngineCommandInit;
constexpr int kProcess = client::kEngineCommandProcess;
constexpr int kDeinit = client::kEngineCommandDeinit;
constexpr int kRegisterListener = client::kEngineCommandRegisterListener;
constexpr int kDestroy = client::kEngineCommandDestroy;

// Copies the value's own bytes, zeros included, because the length is passed explicitly. U64(1) is
// therefore 8 characters long and U32(1) 4, both in the machine's byte order, and joining them
// with + builds one fixed-size item.
std::string U64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); }
std::string U32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); }

// A well-formed request of `command` for service `id`.
Region ValidRequest(int command, uint64_t id) {
  // De-init and destroy share the default branch, as their request is nothing but the service id.
  // For init and register listener an id of 0 asks for a new service, while any other id names one
  // that must already exist.
  switch (command) {
    case kInit:
      return client::BuildInitRequest(id, "Echo", TEST_ENGINE_PATH, {});
    case kProcess:
      return client::BuildProcessRequest(id, 0, 0, {});
    case kRegisterListener:
      return client::BuildRegisterListenerRequest(id, "Echo", TEST_ENGINE_PATH);
    default:
      return client::BuildServiceIdRequest(id);
  }
}

// Register listener logs the failure with a prefix of its own, so tests that loop over the
// commands take the expected line from here.
std::string DeserializeFailure(int command) {
  return command == kRegisterListener ? "engine_service DeserializeFromHandle failed" : "DeserializeFromHandle failed";
}

const int kAllCommands[] = {kInit, kProcess, kDeinit, kRegisterListener, kDestroy};

TEST_F(FailureTest, WrongHandleCounts) {
  // LiveAdapters gives 0 while the engine library is not loaded, so the before-and-after
  // comparison also works when this test is the first to run.
  const int live = LiveAdapters();
  Region request = ValidRequest(kInit, 0);
  const std::pair<int, const char*> commands[] = {
      {kInit, "init"}, {kDeinit, "de-init"}, {kDestroy, "destroy"}, {kRegisterListener, "register listener"}};
  for (const auto& [command, name] : commands) {
    // 0 and 2 lie on either side of the single region these commands accept.
    for (size_t count : {0u, 2u}) {
      SCOPED_TRACE(Fmt("command %d with %zu handles", command, count));
      logs_.Clear();
      // With two handles, both name the same well-formed init request, so the count is the first
      // thing there is to object to.
      std::vector<RpcHandle> inputs(count, request.handle());
      Reply reply = host_.Execute(pid_, command, inputs, {kUntouched});
      EXPECT_EQ(reply.result(), 1);
      EXPECT_EQ(reply.Reason(), Fmt("%s takes 1 request region, got %zu", name, count)) << logs_.Dump();
      // Register listener logs its start before it looks at the handle count, which gives two
      // lines. The other three commands answer with the reason alone and log nothing.
      if (command == kRegisterListener) {
        ASSERT_EQ(logs_.Lines().size(), 2u) << logs_.Dump();
        EXPECT_TRUE(logs_.Has(Fmt("engine_service RegisterListenerCmdServer start pid=%d", pid_), 1));
        EXPECT_TRUE(logs_.Has("engine_service inputs failed", 3));
      } else {
        EXPECT_TRUE(logs_.Lines().empty()) << logs_.Dump();
      }
    }
  }
  // Process also takes tensor regions after its request, so more than one handle is legal and only
  // an empty list is a wrong count by itself.
  logs_.Clear();
  Reply empty = host_.Execute(pid_, kProcess, std::vector<RpcHandle>{}, {kUntouched});
  EXPECT_EQ(empty.result(), 1);
  EXPECT_EQ(empty.Reason(), "process takes at least 1 request region, got none") << logs_.Dump();
  EXPECT_TRUE(logs_.Lines().empty()) << logs_.Dump();
  EXPECT_EQ(LiveAdapters(), live);
}

// What a bad request's handle points at; closed when the case is done.
struct Keep {
  // An RpcHandle is a plain descriptor number and size that owns nothing. Whatever a case opens
  // has to stay in one of these vectors until Execute has returned, or the server would be given a
  // closed descriptor.
  std::vector<Region> regions;
  std::vector<MemfdRegion> raw;
  std::vector<UniqueFd> fds;
};

// Request regions the server must refuse without touching anything.
struct BadRegion {
  const char* name;
  // Takes the command because a well-formed request looks different for each one. Anything it
  // opens goes into `keep`, and the returned handle points there.
  std::function<RpcHandle(int command, Keep& keep)> make;
};

const BadRegion kBadRegions[] = {
    {"negative descriptor",
     [](int, Keep&) {
       return RpcHandle{-1, 16};
     }},
    {"descriptor 0",
     [](int, Keep&) {
       // 0 is a legal descriptor number, usually standard input, yet as a request region it has to
       // be refused just like a negative one.
       return RpcHandle{0, 16};
     }},
    {"size 0",
     [](int command, Keep& keep) {
       // The region itself is well formed. Only the size in the handle is wrong.
       keep.regions.push_back(ValidRequest(command, 0));
       return RpcHandle{keep.regions.back().fd(), 0};
     }},
    {"size cuts the tail",
     [](int command, Keep& keep) {
       keep.regions.push_back(ValidRequest(command, 0));
       // One byte short, so the end of the tail lies outside what the handle covers.
       return RpcHandle{keep.regions.back().fd(), keep.regions.back().size() - 1};
     }},
    {"wrong tail magic",
     [](int command, Keep& keep) {
       Region valid = ValidRequest(command, 0);
       std::vector<uint8_t> bytes = ReadWholeFd(valid.fd());
       // Flipping all bits of the last byte changes it whatever it held, while the items before
       // the tail stay well formed.
       bytes.back() ^= 0xFF;
       keep.raw.emplace_back(bytes.size());
       keep.raw.back().Write(bytes);
       return RpcHandle{keep.raw.back().fd(), static_cast<uint32_t>(bytes.size())};
     }},
    {"first item of the wrong size",
     [](int, Keep& keep) {
       // The first item has 4 bytes here. The commands expect 8 for a service id, or 16 for
       // process, where two 4-byte tensor counts follow the id.
       keep.regions.push_back(client::BuildItemRegion({U32(7), "Echo", TEST_ENGINE_PATH, client::EncodeContext({})}));
       return keep.regions.back().handle();
     }},
    {"items missing",
     [](int command, Keep& keep) {
       // Only the first item. De-init and destroy need no more, so their
       // handle also leaves out the tail.
       keep.regions.push_back(client::BuildItemRegion({command == kProcess ? U64(1) + U64(0) : U64(1)}));
       const bool single = command == kDeinit || command == kDestroy;
       return RpcHandle{keep.regions.back().fd(), keep.regions.back().size() - (single ? 4u : 0u)};
     }},
    {"not mappable",
     [](int, Keep& keep) {
       // A pipe cannot be mapped, so the size of 64 is never put to the test. Both ends go into
       // `keep`, which closes them after the call.
       int ends[2];
       if (pipe(ends) != 0) return RpcHandle{-1, 0};
       keep.fds.emplace_back(ends[0]);
       keep.fds.emplace_back(ends[1]);
       return RpcHandle{ends[0], 64};
     }},
};

// Runs the 8 bad regions against all 5 commands, 40 calls in total, and expects the same
// deserialisation failure from each.
TEST_F(FailureTest, BadRequestRegions) {
  const int live = LiveAdapters();
  for (const BadRegion& bad : kBadRegions) {
    for (int command : kAllCommands) {
      SCOPED_TRACE(Fmt("%s, command %d", bad.name, command));
      // Declared before the reply and inside the loop, so it outlives the call but releases its
      // descriptors before the next case.
      Keep keep;
      const RpcHandle handle = bad.make(command, keep);
      logs_.Clear();
      Reply reply = host_.Execute(pid_, command, {handle}, {kUntouched});
      EXPECT_EQ(reply.result(), 1);
      // A reason can only be read from a real failure region. Had kUntouched been left in place,
      // its descriptor of -7 could not be read and Reason would return "".
      EXPECT_NE(reply.Reason(), "") << logs_.Dump();
      EXPECT_TRUE(logs_.Has(DeserializeFailure(command), 3)) << logs_.Dump();
    }
  }
  EXPECT_EQ(LiveAdapters(), live);
}

TEST_F(FailureTest, MalformedParameterItems) {
  const int live = LiveAdapters();
  // A Context that claims more entries than it holds fails its item.
  const std::string brokenContext = U32(3) + U32(1) + "k" + U32(1) + "v";
  struct Case {
    int command;
    std::vector<std::string> items;
  };
  // The items are framed correctly and fail on their content. "\x01" is too short for a 4-byte
  // entry count, process gets a 12-byte first item instead of 16, register listener a 4-byte id
  // and de-init a 12-byte one instead of 8.
  const Case cases[] = {
      {kInit, {U64(0), "Echo", TEST_ENGINE_PATH, brokenContext}},
      {kInit, {U64(0), "Echo", TEST_ENGINE_PATH, "\x01"}},
      {kProcess, {U64(1) + U32(0) + U32(0), brokenContext}},
      {kProcess, {U64(1) + U32(0), client::EncodeContext({})}},
      {kRegisterListener, {U32(0), "Echo", TEST_ENGINE_PATH}},
      {kDeinit, {U32(0) + U32(0) + U32(0)}},
      {kDestroy, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Fmt("command %d", c.command));
    Region request = client::BuildItemRegion(c.items);
    // Makes sure the region was really built, since otherwise the refusal would come from a bad
    // descriptor and not from the items.
    ASSERT_TRUE(request.valid());
    logs_.Clear();
    Reply reply = host_.Execute(pid_, c.command, request, {kUntouched});
    EXPECT_EQ(reply.result(), 1);
    EXPECT_NE(reply.Reason(), "") << logs_.Dump();
    EXPECT_TRUE(logs_.Has(DeserializeFailure(c.command), 3)) << logs_.Dump();
  }
  EXPECT_EQ(LiveAdapters(), live);
}

TEST_F(FailureTest, RegionSmallerThanItsHandleSays) {
  // A client that claims more bytes than its region has must not make the
  // server read past the region's end.
  for (int command : kAllCommands) {
    SCOPED_TRACE(Fmt("command %d", command));
    Region request = ValidRequest(command, 0);
    logs_.Clear();
    // The handle claims 1 MiB, far more than the request holds. Touching a mapped page that lies
    // wholly beyond the end of the file raises SIGBUS, so a server that believed the size would
    // end the whole test program, not just fail an expectation.
    Reply reply = host_.Execute(pid_, command, {RpcHandle{request.fd(), 1u << 20}}, {kUntouched});
    EXPECT_EQ(reply.result(), 1);
    EXPECT_NE(reply.Reason(), "") << logs_.Dump();
    EXPECT_TRUE(logs_.Has(DeserializeFailure(command), 3)) << logs_.Dump();
  }
}

TEST_F(FailureTest, UnknownIds) {
  const uint64_t unknown = 0x7FFFFFFFFFFFFFF0ull;
  struct Case {
    int command;
    uint64_t id;
    std::string log;
  };
  // Init and register listener appear only with the unknown id, because 0 makes them create a
  // service. The double space in the destroy lines is part of the logged text.
  const Case cases[] = {
      {kInit, unknown, Fmt("no service exist for pid[%d], serviceId[%lu]", pid_, unknown)},
      {kProcess, unknown, "no service exist"},
      {kProcess, 0, "no service exist"},
      {kDeinit, unknown, "no service exist"},
      {kDeinit, 0, "no service exist"},
      {kRegisterListener, unknown, "engine_service no service exist"},
      {kDestroy, unknown, Fmt("delete engine service failed,  pid[%d], serviceId[%lu]", pid_, unknown)},
      {kDestroy, 0, Fmt("delete engine service failed,  pid[%d], serviceId[0]", pid_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Fmt("command %d, id %lu", c.command, c.id));
    logs_.Clear();
    Reply reply = host_.Execute(pid_, c.command, ValidRequest(c.command, c.id), {kUntouched});
    EXPECT_EQ(reply.result(), 1);
    // The client gets the same sentence whichever command it sent. Only the log lines differ
    // between commands.
    EXPECT_EQ(reply.Reason(), Fmt("no service [%lu] of this client (never created, or destroyed)", c.id))
        << logs_.Dump();
    EXPECT_TRUE(logs_.Has(c.log, 3)) << logs_.Dump();
    // An id of 0 adds a second line for process and de-init. Destroy reports it through its
    // ordinary line.
    if (c.id == 0 && c.command != kDestroy) {
      EXPECT_TRUE(logs_.Has("engine_service not create", 3));
    }
  }
}

TEST_F(FailureTest, AnotherClientsServiceIsOutOfReach) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  const int stranger = NewPid();
  // The log is not cleared between commands, so the two checks after the loop can look for lines
  // from different rounds.
  for (int command : kAllCommands) {
    SCOPED_TRACE(Fmt("command %d", command));
    Reply reply = host_.Execute(stranger, command, ValidRequest(command, id), {kUntouched});
    EXPECT_EQ(reply.result(), 1);
    // For init and register listener with a service named, as for the rest.
    EXPECT_EQ(reply.Reason(), Fmt("no service [%lu] of this client (never created, or destroyed)", id)) << logs_.Dump();
  }
  EXPECT_TRUE(logs_.Has(Fmt("delete engine service failed,  pid[%d], serviceId[%lu]", stranger, id), 3));
  EXPECT_TRUE(logs_.Has(Fmt("no service exist for pid[%d], serviceId[%lu]", stranger, id), 3));
  // The owner's service went through all of that untouched.
  Reply mine = host_.Process(pid_, id);
  ASSERT_EQ(mine.result(), 0);
  // The counters show that none of the stranger's calls reached the adapter: one init from the
  // creation, no de-init, no registration, and a single process call, which is this one.
  EXPECT_EQ(mine.Out("initCount"), "1");
  EXPECT_EQ(mine.Out("deinitCount"), "0");
  EXPECT_EQ(mine.Out("registerCount"), "0");
  EXPECT_EQ(mine.Out("processCount"), "1");
  // A death notice of the stranger leaves it as well.
  host_.handler()->OnClientDie(stranger);
  // Answering once more shows that OnClientDie only concerns services of the pid it is given.
  EXPECT_EQ(host_.Process(pid_, id).result(), 0);
}

TEST_F(FailureTest, IllegalCommandCodes) {
  const int live = LiveAdapters();
  Region request = ValidRequest(kInit, 0);
  // 1001 + 65536 is 66537, whose low 16 bits are 1001. Code that narrowed the command to 16 bits
  // would take it for 1001 instead of refusing it.
  for (int code : {999, 1005, -1, INT_MIN, 0, 1001 + 65536}) {
    SCOPED_TRACE(code);
    logs_.Clear();
    Reply reply = host_.Execute(pid_, code, request, {kUntouched});
    EXPECT_EQ(reply.result(), 1);
    EXPECT_NE(reply.Reason(), "") << logs_.Dump();
    // Exactly one line may appear, and its level, tag, function and file are compared as well as
    // its text.
    ASSERT_EQ(logs_.Lines().size(), 1u) << logs_.Dump();
    const LogLine line = logs_.Lines()[0];
    EXPECT_EQ(line.text, Fmt("Execute failed, illegal command[%d]", code));
    EXPECT_EQ(line.level, 3);
    EXPECT_EQ(line.tag, "ENGINE");
    EXPECT_EQ(line.function, "Execute");
    EXPECT_EQ(line.file, "engine_rpc_handler.cpp");
  }
  EXPECT_EQ(LiveAdapters(), live);
}

TEST_F(FailureTest, FailedInitOfANewServiceRemovesIt) {
  const int live = LiveAdapters();
  Reply reply = host_.Init(pid_, 0, Ctx({{"fail", "init"}}));
  EXPECT_EQ(reply.result(), 1);
  // The failed reply carries no id, so it is taken from the log. IdFromLog returns 0 when no line
  // matches, which the check for at least 100 catches before the id is used.
  const uint64_t id = IdFromLog(logs_, "Init failed, pid[");
  ASSERT_GE(id, 100u) << logs_.Dump();
  // The engine logged nothing: the server's line is the reason.
  EXPECT_EQ(reply.Reason(), Fmt("Init failed, pid[%d], serviceId[%lu]", pid_, id));
  EXPECT_TRUE(logs_.Has(Fmt("Init failed, pid[%d], serviceId[%lu]", pid_, id), 3));
  // Asking for the logged id afterwards must fail, which together with the unchanged adapter count
  // shows that the service is gone and its adapter destroyed.
  EXPECT_EQ(host_.Process(pid_, id).result(), 1);
  EXPECT_EQ(LiveAdapters(), live);
}

TEST_F(FailureTest, FailedReinitKeepsTheNamedService) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  Reply reply = host_.Execute(
      pid_, kInit, client::BuildInitRequest(id, "Echo", TEST_ENGINE_PATH, Ctx({{"fail", "init"}})), {kUntouched});
  EXPECT_EQ(reply.result(), 1);
  EXPECT_NE(reply.Reason(), "") << logs_.Dump();
  EXPECT_TRUE(logs_.Has(Fmt("Init failed, pid[%d], serviceId[%lu]", pid_, id), 3));
  Reply after = host_.Process(pid_, id);
  ASSERT_EQ(after.result(), 0);
  // The creation counts as 1 and the refused init as 2. A service rebuilt behind the same id would
  // have started again from a lower count.
  EXPECT_EQ(after.Out("initCount"), "2");
}

TEST_F(FailureTest, EngineProcessAndDeinitFailures) {
  // The de-init refusal is set up in the configuration at creation, whereas the process refusal
  // travels with the single call. That is why a later plain process call succeeds.
  const uint64_t id = host_.Create(pid_, Ctx({{"failDeinit", "1"}}));
  ASSERT_NE(id, 0u);
  Reply processed =
      host_.Execute(pid_, kProcess, client::BuildProcessRequest(id, 0, 0, Ctx({{"fail", "process"}})), {kUntouched});
  EXPECT_EQ(processed.result(), 1);
  EXPECT_NE(processed.Reason(), "") << logs_.Dump();
  EXPECT_TRUE(logs_.Has("Process failed", 3));

  Reply deinit = host_.Deinit(pid_, id);
  EXPECT_EQ(deinit.result(), 1);
  EXPECT_TRUE(logs_.Has("Deinit failed", 3));
  EXPECT_FALSE(logs_.Has(Fmt("Deinit success, pid[%d], serviceId[%lu]", pid_, id)));

  // Both failures left the service registered.
  Reply after = host_.Process(pid_, id);
  ASSERT_EQ(after.result(), 0);
  // The refused process call is counted too, so this call is the second. The refused de-init
  // likewise leaves a count of 1.
  EXPECT_EQ(after.Out("processCount"), "2");
  EXPECT_EQ(after.Out("deinitCount"), "1");
}

TEST_F(FailureTest, RefusedListenerRegistration) {
  const int live = LiveAdapters();
  // Created by this request: it goes again, as its id never reaches the client.
  Reply created =
      host_.Execute(pid_, kRegisterListener,
                    client::BuildRegisterListenerRequest(0, "RefuseListener", TEST_ENGINE_PATH), {kUntouched});
  EXPECT_EQ(created.result(), 1);
  EXPECT_NE(created.Reason(), "") << logs_.Dump();
  EXPECT_TRUE(logs_.Has("RegisterListenerCmdServer failed", 3));
  // The id appears in the line logged at creation, before the engine refuses the listener, so it
  // can be found even though the reply names no service.
  const uint64_t lost = IdFromLog(logs_, "Create service type[RefuseListener]");
  ASSERT_GE(lost, 100u) << logs_.Dump();
  EXPECT_EQ(host_.Process(pid_, lost).result(), 1);
  EXPECT_EQ(LiveAdapters(), live);

  // Named by the client: it stays.
  Reply named = host_.Init(pid_, 0, {}, "RefuseListener");
  const uint64_t id = named.ServiceId();
  ASSERT_NE(id, 0u);
  Reply refused = host_.RegisterListener(pid_, id, "RefuseListener");
  EXPECT_EQ(refused.result(), 1);
  Reply after = host_.Process(pid_, id);
  ASSERT_EQ(after.result(), 0);
  // The refused attempt did reach the adapter, which counted it.
  EXPECT_EQ(after.Out("registerCount"), "1");
}

TEST_F(FailureTest, CreationsThatFindNoAdapter) {
  const int live = LiveAdapters();
  struct Case {
    std::string type;
    std::string path;
    std::string reason;  // the log's
    std::string said;    // the client's
  };
  const std::string engine = TEST_ENGINE_PATH;
  // Covers three stages of a creation: the library opens but Create_ returns nothing, the library
  // lacks the Create_ function, and the library cannot be opened. The last two log the same line,
  // so only the reason sent to the client tells them apart.
  const Case cases[] = {
      {"NullImpl", engine, "PullEngineService get impl is nullptr.",
       "Create_NullImpl of [" + engine + "] made no adapter (its constructor failed)"},
      {"NoSuchType", engine, "PullEngineService get Create func is nullptr.",
       "engine library [" + engine +
           "] has no Create_NoSuchType: the service type [NoSuchType] is not one of its "
           "engines"},
      {"NotALibrary", "/nonexistent/libnothing.so", "PullEngineService get Create func is nullptr.",
       "engine library [/nonexistent/libnothing.so]: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    logs_.Clear();
    Reply init = host_.Execute(pid_, kInit, client::BuildInitRequest(0, c.type, c.path, {}), {kUntouched});
    EXPECT_EQ(init.result(), 1);
    EXPECT_EQ(init.Reason(), c.said) << logs_.Dump();
    EXPECT_TRUE(logs_.Has(c.reason, 3)) << logs_.Dump();
    EXPECT_TRUE(logs_.Has(Fmt("no service exist for pid[%d], serviceId[0]", pid_), 3));

    // Cleared so that the register listener checks cannot be met by lines the init left behind.
    logs_.Clear();
    Reply listener =
        host_.Execute(pid_, kRegisterListener, client::BuildRegisterListenerRequest(0, c.type, c.path), {kUntouched});
    EXPECT_EQ(listener.result(), 1);
    EXPECT_EQ(listener.Reason(), c.said) << logs_.Dump();
    EXPECT_TRUE(logs_.Has("engine_service no service exist", 3)) << logs_.Dump();
  }
  EXPECT_EQ(LiveAdapters(), live);
}

TEST_F(FailureTest, TensorRangesOfProcess) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  struct Case {
    uint32_t inputCount;
    uint32_t outputCount;
    size_t tensorHandles;  // handles after the request region
    const char* failure;   // null: success
  };
  // The large counts wrap in 32-bit sums. 4294967295 + 1 is 0, and 4294967294 + 1 still fits but
  // becomes 0 once the request region is added, so a check on such a total would pass. In {1,
  // 4294967295} the one input fits the 2 handles, so the failure moves on to the outputs.
  const Case cases[] = {
      {0, 0, 0, nullptr},
      {2, 3, 5, nullptr},
      {2, 3, 4, "construct output tensors failed"},
      {2, 0, 1, "construct input tensors failed"},
      {0, 1, 0, "construct output tensors failed"},
      {4294967295u, 0, 2, "construct input tensors failed"},
      {4294967295u, 1, 2, "construct input tensors failed"},
      {4294967294u, 1, 2, "construct input tensors failed"},
      {1, 4294967295u, 2, "construct output tensors failed"},
  };
  std::vector<MemfdRegion> tensors;
  // Five regions are enough for the largest tensorHandles value in the table. The huge counts
  // exist only in the request, never as real handles.
  for (int i = 0; i < 5; ++i) tensors.emplace_back(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(Fmt("%u inputs, %u outputs, %zu tensor handles", c.inputCount, c.outputCount, c.tensorHandles));
    Region request = client::BuildProcessRequest(id, c.inputCount, c.outputCount, {});
    std::vector<RpcHandle> handles{request.handle()};
    for (size_t i = 0; i < c.tensorHandles; ++i) handles.push_back({tensors[i].fd(), 8});
    logs_.Clear();
    Reply reply = host_.Execute(pid_, kProcess, handles, {kUntouched});
    if (c.failure == nullptr) {
      EXPECT_EQ(reply.result(), 0) << logs_.Dump();
      EXPECT_EQ(reply.outputs().size(), 1u);
    } else {
      EXPECT_EQ(reply.result(), 1);
      // The reason repeats the counts as the client sent them, unwrapped, and leaves the request
      // region out of the number of tensor regions.
      EXPECT_EQ(reply.Reason(), Fmt("fixedSizeInfo names %u input and %u output tensors, tensor regions sent: %zu",
                                    c.inputCount, c.outputCount, c.tensorHandles))
          << logs_.Dump();
      EXPECT_TRUE(logs_.Has(c.failure, 3)) << logs_.Dump();
      // That line is logged when the engine refuses a process call, so its absence shows the
      // request was turned down before that point.
      EXPECT_FALSE(logs_.Has("Process failed"));
    }
  }
}

// Lowers the largest file size this process may make, so that no new region
// can be sized and every reply write fails; restores it when destroyed.
class RegionSizeLimit {
 public:
  RegionSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets the offending call fail with an error instead, so this has to come before the limit is
    // lowered.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit changes. The hard limit stays as saved, which lets the destructor raise
    // the soft one again without privileges.
    lowered.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~RegionSizeLimit() {
    // Undone in the opposite order: the limit goes back up while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }
  // A copy would lift the limit in its own destructor while the original was still meant to hold
  // it.
  RegionSizeLimit(const RegionSizeLimit&) = delete;
  RegionSizeLimit& operator=(const RegionSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

TEST_F(FailureTest, RepliesThatCannotBeWritten) {
  const uint64_t existing = host_.Create(pid_);
  ASSERT_NE(existing, 0u);
  // The four requests are regions themselves, so they must be built before the limit applies. They
  // also stay open past the descriptor count below, which keeps both counts comparable.
  Region init = ValidRequest(kInit, 0);
  Region listener = ValidRequest(kRegisterListener, 0);
  Region process = ValidRequest(kProcess, existing);
  Region reinit = ValidRequest(kInit, existing);
  const int live = LiveAdapters();
  const int fds = CountOpenFds();
  // Removes the "Init success" line of `existing`. IdFromLog returns the first match, so with that
  // line still there lostInit would be the wrong service.
  logs_.Clear();
  {
    // Declared first in the block and so destroyed last: the replies hand their handles back
    // before the limit is lifted, and before the descriptors are counted again.
    RegionSizeLimit limit;
    Reply created = host_.Execute(pid_, kInit, init, {kUntouched});
    EXPECT_EQ(created.result(), 1);
    // The handle passed in is dropped as well, so the client is not left with kUntouched as if it
    // were an answer.
    EXPECT_TRUE(created.outputs().empty());

    Reply registered = host_.Execute(pid_, kRegisterListener, listener, {kUntouched});
    EXPECT_EQ(registered.result(), 1);
    EXPECT_TRUE(registered.outputs().empty());

    Reply processed = host_.Execute(pid_, kProcess, process, {kUntouched});
    EXPECT_EQ(processed.result(), 1);
    EXPECT_TRUE(processed.outputs().empty());

    // Re-initialising writes no reply, so it still works.
    Reply reinitialised = host_.Execute(pid_, kInit, reinit, {kUntouched});
    EXPECT_EQ(reinitialised.result(), 0);
    // A success without a reply leaves the caller's handle exactly as it was, still -7 and 7.
    EXPECT_TRUE(SameHandles(reinitialised.outputs(), {kUntouched}));
  }
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_TRUE(logs_.Has("SerializeToHandle failed", 3)) << logs_.Dump();
  EXPECT_TRUE(logs_.Has(Fmt("WriteContextToHandle failed, pid[%d], serviceId[%lu]", pid_, existing), 3));

  // The two services created under the limit never reached the client and
  // are gone again.
  const uint64_t lostInit = IdFromLog(logs_, "Init success, pid[");
  const uint64_t lostListener = IdFromLog(logs_, "engine_service RegisterListenerCmdServer FAILURE");
  ASSERT_GE(lostInit, 100u) << logs_.Dump();
  ASSERT_GE(lostListener, 100u) << logs_.Dump();
  EXPECT_NE(lostInit, existing);
  EXPECT_EQ(host_.Process(pid_, lostInit).result(), 1);
  EXPECT_EQ(host_.Process(pid_, lostListener).result(), 1);
  EXPECT_EQ(LiveAdapters(), live);

  // The engine had run before its reply failed.
  Reply after = host_.Process(pid_, existing);
  ASSERT_EQ(after.result(), 0);
  // One call ran under the limit and this is the second. The init count of 2 is the creation plus
  // the re-init that succeeded under the limit.
  EXPECT_EQ(after.Out("processCount"), "2");
  EXPECT_EQ(after.Out("initCount"), "2");
}

}  // namespace
}  // namespace test
}  // namespace krel
