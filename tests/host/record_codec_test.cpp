// The record codec shared by krel-host and RpcClient, in process: what it
// accepts, what it refuses and why, and that it never reads out of bounds.
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_harness.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace test {
namespace {

using ::krel::Status;
using ::krel::StatusCode;
using rpc::ParseRpcRecord;
using rpc::RpcRecord;

// Checks the record codec from both sides: encoded bytes are compared with a hand-written layout,
// records go through encode and parse, and damaged records must be refused with a given message.
// The damaged ones start from a RecordBytes builder, since the encoder itself refuses invalid
// fields. The last test covers how the default socket path is chosen. It changes process-wide
// environment variables, so SavedVariable objects put the earlier values back when the test ends.
TEST(RecordCodecTest, EncodesTheDocumentedLayout) {
  RpcRecord record;
  record.kind = rpc::kRpcReply;
  record.callId = 0x0102030405060708ULL;
  record.code = -2;
  record.name = "ab";
  record.sizes = {0x11223344u};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(rpc::EncodeRpcRecord(record, &bytes).ok());
  // clang-format off
  const std::vector<uint8_t> expected = {
      'K', 'R', 'P', 'C', 1, 0, 2, 0,                  // magic, version, kind
      8, 7, 6, 5, 4, 3, 2, 1,                          // callId
      0xFE, 0xFF, 0xFF, 0xFF,                          // code -2
      2, 0, 1, 0, 0, 0, 0, 0,                          // nameLength, handleCount, flags
      'a', 'b', 0x44, 0x33, 0x22, 0x11};               // name, sizes
  // clang-format on
  EXPECT_EQ(bytes, expected);

  RpcRecord parsed;
  ASSERT_TRUE(ParseRpcRecord(bytes.data(), bytes.size(), &parsed).ok());
  EXPECT_EQ(parsed.kind, record.kind);
  EXPECT_EQ(parsed.callId, record.callId);
  EXPECT_EQ(parsed.code, record.code);
  EXPECT_EQ(parsed.name, record.name);
  EXPECT_EQ(parsed.sizes, record.sizes);
}

// The largest record has both variable parts at their limit: a 28-byte header, 255 name bytes and
// 253 sizes of 4 bytes, so 28 + 255 + 1012 = 1295 bytes. One more name byte or handle is refused,
// as the next test shows.
TEST(RecordCodecTest, LargestRecordFitsTheLimit) {
  RpcRecord record;
  record.kind = rpc::kRpcCall;
  record.name = std::string(255, 'n');
  record.sizes.assign(253, 7);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(rpc::EncodeRpcRecord(record, &bytes).ok());
  EXPECT_EQ(bytes.size(), rpc::RpcRecordSize(255, 253));
  EXPECT_LE(bytes.size(), rpc::kRpcMaxRecordSize);
  RpcRecord parsed;
  EXPECT_TRUE(ParseRpcRecord(bytes.data(), bytes.size(), &parsed).ok());
  EXPECT_EQ(parsed.sizes.size(), 253u);
}

// Each case sits just outside a limit: names hold 1 to 255 bytes, handles go up to 253, and kinds
// 0 and 6 lie on either side of the accepted range.
TEST(RecordCodecTest, EncoderRefusesWhatCannotBeRead) {
  struct Case {
    const char* what;
    uint16_t kind;
    std::string name;
    size_t handles;
  };
  const Case cases[] = {
      {"empty name", rpc::kRpcCall, "", 0},
      {"name of 256 bytes", rpc::kRpcCall, std::string(256, 'x'), 0},
      {"254 handles", rpc::kRpcCall, "h", 254},
      {"kind 0", 0, "h", 0},
      {"kind 6", 6, "h", 0},
  };
  for (const Case& c : cases) {
    RpcRecord record;
    record.kind = c.kind;
    record.name = c.name;
    record.sizes.assign(c.handles, 1);
    // The vector starts with content so that the check below proves a refused encode empties its
    // output and leaves no stale bytes to be sent.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(rpc::EncodeRpcRecord(record, &bytes).code(), StatusCode::kInvalidArgument) << c.what;
    EXPECT_TRUE(bytes.empty()) << c.what;
  }
}

TEST(RecordCodecTest, EachFaultHasItsError) {
  struct Case {
    const char* what;
    RecordBytes bytes;
    size_t trim;           // bytes removed from the end
    size_t extra;          // bytes added at the end
    const char* expected;  // the refusal's message; empty for a valid record
    std::string name;      // what the parser could still read
  };
  // Builds a valid record and lets each case change one field. With a 9-byte name and two sizes
  // the result is 28 + 9 + 8 = 45 bytes. The counts in the header can then disagree with the bytes
  // that follow.
  auto with = [](auto change) {
    RecordBytes record;
    record.callId = 42;
    record.name = "host_test";
    record.sizes = {8, 16};
    change(record);
    return record;
  };
  // Some cases break two rules, and the expected message fixes which check reports first. 254
  // handles also make the length wrong, yet the answer is "bad handle count". Three declared
  // handles are within range but need 49 bytes where 45 exist, so that is a length mismatch. The
  // bad magic differs from the right one only in its first byte, 'L' for 'K'.
  const Case cases[] = {
      {"valid", with([](RecordBytes&) {}), 0, 0, "", "host_test"},
      {"bad magic", with([](RecordBytes& r) { r.magic = 0x4350524C; }), 0, 0, "bad magic", "host_test"},
      {"version 2", with([](RecordBytes& r) { r.version = 2; }), 0, 0, "bad version", "host_test"},
      {"kind 0", with([](RecordBytes& r) { r.kind = 0; }), 0, 0, "bad kind", "host_test"},
      {"kind 6", with([](RecordBytes& r) { r.kind = 6; }), 0, 0, "bad kind", "host_test"},
      {"flags 1", with([](RecordBytes& r) { r.flags = 1; }), 0, 0, "bad flags", "host_test"},
      {"name length 0", with([](RecordBytes& r) { r.nameLength = 0; }), 0, 0, "bad name length", ""},
      {"name length 256", with([](RecordBytes& r) { r.nameLength = 256; }), 0, 0, "bad name length", ""},
      {"name longer than the record", with([](RecordBytes& r) { r.nameLength = 200; }), 0, 0,
       "length does not match the header", ""},
      {"254 handles", with([](RecordBytes& r) { r.handleCount = 254; }), 0, 0, "bad handle count", "host_test"},
      {"a size missing", with([](RecordBytes&) {}), 4, 0, "length does not match the header", "host_test"},
      {"one byte too many", with([](RecordBytes&) {}), 0, 1, "length does not match the header", "host_test"},
      {"more handles declared than sized", with([](RecordBytes& r) { r.handleCount = 3; }), 0, 0,
       "length does not match the header", "host_test"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes.Build();
    bytes.resize(bytes.size() - c.trim);
    bytes.insert(bytes.end(), c.extra, 0);
    RpcRecord parsed;
    const Status status = ParseRpcRecord(bytes.data(), bytes.size(), &parsed);
    EXPECT_EQ(status.ok(), *c.expected == '\0') << c.what;
    EXPECT_EQ(status.message(), c.expected) << c.what;
    // Even a refused record keeps what an answer needs.
    EXPECT_EQ(parsed.callId, 42u) << c.what;
    // The name is expected whenever its declared length is in range and its bytes are present,
    // even if a later part is at fault. A length of 0, 256 or 200 leaves it empty.
    EXPECT_EQ(parsed.name, c.name) << c.what;
  }
}

TEST(RecordCodecTest, EveryPrefixOfARecordIsRefusedWithinBounds) {
  RecordBytes record;
  record.sizes = {1, 2, 3};
  const std::vector<uint8_t> whole = record.Build();
  for (size_t length = 0; length < whole.size(); ++length) {
    // A copy of exactly `length` bytes, so that the address sanitizer
    // catches any read past the end.
    std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(length));
    RpcRecord parsed;
    // An empty prefix is passed as a null pointer, so the parser must check the length before it
    // touches the data.
    const Status status = ParseRpcRecord(prefix.empty() ? nullptr : prefix.data(), prefix.size(), &parsed);
    EXPECT_EQ(status.code(), StatusCode::kMalformed) << length;
    // The message changes at the header size: below it no field can be relied on, and from there
    // on the header is complete but promises more bytes than the prefix has.
    EXPECT_EQ(status.message(), length < rpc::kRpcRecordHeaderSize ? std::string(rpc::kRpcRecordTooShort)
                                                                   : std::string("length does not match the header"))
        << length;
  }
}

// Restores an environment variable when it goes.
class SavedVariable {
 public:
  // Keeps only the pointer to the name, which must outlive the object; the callers pass literals.
  // The value is copied because a later setenv may invalidate what getenv returned.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~SavedVariable() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void Set(const char* value) {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Tells a variable that was unset from one that was set to an empty string, so the destructor
  // restores the right one of the two.
  bool had_ = false;
  std::string value_;
};

TEST(RecordCodecTest, DefaultSocketPathFollowsKrelSocketRootAndXdgRuntimeDir) {
  SavedVariable xdg("XDG_RUNTIME_DIR");
  SavedVariable named("KREL_SOCKET");
  struct Case {
    const char* krelSocket;
    const char* xdg;
    uid_t uid;
    std::string expected;  // of DefaultRpcSocketPathForUser(uid), or with KREL_SOCKET of DefaultRpcSocketPath()
  };
  // KREL_SOCKET wins when it is not empty. Otherwise uid 0 gets the system socket whatever
  // XDG_RUNTIME_DIR says, and other users get a path under that directory if it is absolute, or
  // under /tmp with their uid if not.
  const Case cases[] = {
      {nullptr, "/run/user/4242", 4242, "/run/user/4242/krel/engine.sock"},
      {nullptr, "relative/dir", 4242, "/tmp/krel-4242/engine.sock"},  // not trusted
      {nullptr, "", 4242, "/tmp/krel-4242/engine.sock"},
      {nullptr, nullptr, 4242, "/tmp/krel-4242/engine.sock"},
      {nullptr, "/run/user/0", 0, "/run/krel/engine.sock"},  // root: the system socket
      {nullptr, nullptr, 0, "/run/krel/engine.sock"},
      {"/srv/krel/host.sock", "/run/user/4242", 4242, "/srv/krel/host.sock"},
      {"", nullptr, 4242, "/tmp/krel-4242/engine.sock"},  // empty: not set
  };
  for (const Case& c : cases) {
    // Both variables are set again for each case, null meaning unset, so nothing carries over from
    // the case before.
    named.Set(c.krelSocket);
    xdg.Set(c.xdg);
    const bool fromEnvironment = c.krelSocket != nullptr && c.krelSocket[0] != '\0';
    EXPECT_EQ(rpc::RpcSocketFromEnvironment(), fromEnvironment) << c.expected;
    if (fromEnvironment) {
      EXPECT_EQ(rpc::DefaultRpcSocketPath(), c.expected);
      EXPECT_EQ(rpc::ClientRpcSocketPath(), c.expected);
    } else {
      // Taking the uid as an argument lets the cases cover root and user 4242 whichever account
      // runs the test.
      EXPECT_EQ(rpc::DefaultRpcSocketPathForUser(c.uid), c.expected);
    }
  }
  named.Set(nullptr);
  xdg.Set(nullptr);
  // With both variables unset, the path without a uid argument must be the one for the effective
  // user.
  EXPECT_EQ(rpc::DefaultRpcSocketPath(), rpc::DefaultRpcSocketPathForUser(geteuid()));
}

}  // namespace
}  // namespace test
}  // namespace krel
