// The engine SDK: the creators KREL_DEFINE_ENGINE exports, opened from a
// real library as the server opens them, and the Context value parsers.
#include "krel/engine_sdk.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine_test_support.h"
#include "krel/test/log_capture.h"

namespace krel {
namespace test {
namespace {

// An adapter of the test program, to show that a creator empties the pointer
// it is given before it fills it.
class Placeholder : public IEngineAdapter {
 public:
  // The overrides exist only to make the class concrete; the test compares the pointer and never
  // calls them on a Placeholder.
  int Init(Context&) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<rpc::IRPCListener>&) override { return 0; }
  int Process(Context&, TensorList&, TensorList&, Context&) override { return 0; }
};

// Each failing creator gets a pointer that already holds a Placeholder, so a null result proves
// the creator cleared it; a pointer that started out null would pass even if the creator never
// touched it. An exception escaping a creator would fail the test as well.
TEST(EngineSdkTest, CreatorsNeverThrowAndLeaveThePointerEmptyOnFailure) {
  for (const char* type : {"OutOfMemory", "Failing", "ThrowingInt"}) {
    EngineAdapterCreator* creator = LoadEngineCreator(THROWING_ENGINE_PATH, type);
    ASSERT_NE(creator, nullptr) << type;
    std::shared_ptr<IEngineAdapter> adapter = std::make_shared<Placeholder>();
    creator(adapter);
    EXPECT_EQ(adapter, nullptr) << type;
  }
  EngineAdapterCreator* working = LoadEngineCreator(THROWING_ENGINE_PATH, "Working");
  ASSERT_NE(working, nullptr);
  std::shared_ptr<IEngineAdapter> adapter;
  working(adapter);
  ASSERT_NE(adapter, nullptr);
  Context context;
  EXPECT_EQ(adapter->Init(context), 0);
}

// The engine link options leave only the creators in the dynamic symbol
// table, even a function the source marks as visible.
TEST(EngineSdkTest, OnlyTheCreatorsAreExported) {
  void* handle = dlopen(THROWING_ENGINE_PATH, RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "Create_Working"), nullptr);
  // A null result is the expected outcome here: the library opened, so the name is simply not in
  // its dynamic symbol table.
  EXPECT_EQ(dlsym(handle, "ThrowingEngineVisibleHelper"), nullptr);
  // The bare prefix, with no engine type after it, must not resolve either.
  EXPECT_EQ(dlsym(handle, "Create_"), nullptr);
}

// Accepted text is an optional single sign followed by decimal digits and nothing else, within the
// range of int: 2147483647 passes and 2147483648, one more, is refused. Surrounding blanks,
// fractions, exponents and hex prefixes are refused too.
TEST(EngineSdkTest, ParseIntIsStrict) {
  struct {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+5", true, 5},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"99999999999999999999", false, 0},
      {"--1", false, 0},
      {"1-", false, 0},
  };
  for (const auto& c : cases) {
    // The sentinel -99 is no row's expected value, so it shows both that success writes the result
    // and that failure leaves the caller's variable untouched.
    int value = -99;
    EXPECT_EQ(sdk::ParseInt(c.text, value), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(value, c.ok ? c.value : -99) << "[" << c.text << "]";
  }
  int value = -99;
  // The explicit length 3 keeps the embedded NUL, giving the bytes '1', NUL, '2'; a parser that
  // stopped at the NUL would wrongly accept 1. The literal is split because "\02" would be read as
  // one octal escape.
  EXPECT_FALSE(sdk::ParseInt(std::string("1\0"
                                         "2",
                                         3),
                             value));
}

TEST(EngineSdkTest, ParseDoubleIsStrictAndFinite) {
  struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.1", true, 1.1},  {"-2", true, -2.0},  {"3e-1", true, 0.3}, {"+.5", true, 0.5}, {"1E2", true, 100.0},
      {"", false, 0},      {".", false, 0},     {"1e", false, 0},    {"nan", false, 0},  {"inf", false, 0},
      {"1e999", false, 0}, {"0x1p3", false, 0}, {" 1", false, 0},    {"1,5", false, 0},  {"1.1x", false, 0},
  };
  for (const auto& c : cases) {
    double value = -99.0;
    EXPECT_EQ(sdk::ParseDouble(c.text, value), c.ok) << "[" << c.text << "]";
    // Compares within a few units in the last place, so a row does not depend on the last bit of
    // the conversion; a refused text must leave -99.0 in place.
    EXPECT_DOUBLE_EQ(value, c.ok ? c.value : -99.0) << "[" << c.text << "]";
  }
}

// A missing key gives a null pointer, while a key with an empty value gives a pointer to an empty
// string, so callers must test the pointer before reading through it.
TEST(EngineSdkTest, FindParamTellsAbsentFromEmpty) {
  Context context;
  context.paramMap["empty"] = "";
  EXPECT_EQ(sdk::FindParam(context, "missing"), nullptr);
  ASSERT_NE(sdk::FindParam(context, "empty"), nullptr);
  EXPECT_EQ(*sdk::FindParam(context, "empty"), "");
}


TEST(EngineSdkTest, UnknownKeysAreNamedWithTheKeysTheEngineKnows) {
  test::LogCapture log;
  Context config;
  config.paramMap["minNeighbors"] = "3";
  config.paramMap["minNeighbours"] = "3";
  config.paramMap["zoom"] = "2";
  // The return value counts the unknown keys: minNeighbors is in the list, the other two are not,
  // hence 2.
  EXPECT_EQ(sdk::ReportUnknownKeys("Mine", config, {"minNeighbors", "scaleFactor"}), 2);
  const std::string known = "ignored; known keys: minNeighbors, scaleFactor";
  EXPECT_TRUE(log.Has("warning: unknown key [minNeighbours] " + known, AI_LOG_LEVEL_WARNING));
  EXPECT_TRUE(log.Has("warning: unknown key [zoom] " + known, AI_LOG_LEVEL_WARNING));
  // Exactly two lines, so the known key was not reported.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].tag, "Mine");

  log.Clear();
  Context none;
  EXPECT_EQ(sdk::ReportUnknownKeys("Mine", none, {"a"}), 0);
  // The same config with all three of its keys listed yields no warning.
  EXPECT_EQ(sdk::ReportUnknownKeys("Mine", config, {"minNeighbors", "minNeighbours", "zoom"}), 0);
  EXPECT_TRUE(log.Lines().empty());
}

// Every engine of this tree names a misspelt key and still initialises.
TEST(EngineSdkTest, TheEnginesWarnOfAMisspeltKeyAndStillInitialise) {
  struct Case {
    const char* path;
    const char* type;
    const char* key;
    const char* knownKeys;
  };
  const Case cases[] = {
      {FACE_DETECT_ENGINE_PATH, "FaceDetect", "minNeighbours",
       "cascadePath, maxSize, minNeighbors, minSize, scaleFactor"},
      {TEMPLATE_ENGINE_PATH, "Template", "treshold", "threshold"},
  };
  for (const Case& c : cases) {
    EngineAdapterCreator* creator = LoadEngineCreator(c.path, c.type);
    ASSERT_NE(creator, nullptr) << c.type;
    std::shared_ptr<IEngineAdapter> adapter;
    creator(adapter);
    ASSERT_NE(adapter, nullptr) << c.type;
    // The capture is in place before Init, which is where the warning is logged.
    test::LogCapture log;
    Context config;
    config.paramMap[c.key] = "3";
    EXPECT_EQ(adapter->Init(config), 0) << c.type;
    EXPECT_TRUE(log.Has(std::string("warning: unknown key [") + c.key + "] ignored; known keys: " + c.knownKeys))
        << c.type;
  }
}
}  // namespace
}  // namespace test
}  // namespace krel
