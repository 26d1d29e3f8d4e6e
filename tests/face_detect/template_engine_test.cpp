// The template engine, opened as the server opens it: configuration, an image
// read and written through real memfd regions, and the event it sends.
#include <gtest/gtest.h>

#include <map>

#include <mutex>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "krel/rpc/rpc_listener.h"

namespace krel {
namespace test {
namespace {

// Records every event, with the bytes of its regions read during the call
// (the engine closes its descriptors once OnEvent returns).
class RecordingListener : public rpc::IRPCListener {
 public:
  // One received call: its code and the full content of each region, held as strings so that a
  // test can compare them with plain text such as "7".
  struct Event {
    int code;
    std::vector<std::string> regions;
  };
  // Copies the regions before taking the lock, so the mutex guards only the shared members. The
  // event is stored even when the returned result is a failure, which lets a test count attempted
  // sends.
  int OnEvent(int code, const std::vector<rpc::RpcHandle>& handles) override {
    Event event{code, {}};
    for (const rpc::RpcHandle& handle : handles) {
      std::vector<uint8_t> bytes = ReadWholeFd(handle.fd);
      EXPECT_EQ(bytes.size(), handle.size);
      event.regions.emplace_back(bytes.begin(), bytes.end());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    return result_;
  }
  // Returns a copy made under the lock, so the caller can inspect it while further events arrive.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Makes later OnEvent calls return 1 instead of 0; they are still recorded.
  void FailSends() {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = 1;
  }

 private:
  // Guards events_ and result_.
  std::mutex mutex_;
  std::vector<Event> events_;
  int result_ = 0;
};

// Gives each test a newly created adapter with one input and one output region. Init is left to
// the test, because the threshold differs between tests and one test needs the adapter
// uninitialised.
class TemplateEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineAdapterCreator* creator = LoadEngineCreator(TEMPLATE_ENGINE_PATH, "Template");
    ASSERT_NE(creator, nullptr);
    creator(adapter_);
    ASSERT_NE(adapter_, nullptr);

    // A 4x3 GRAY8 image with 2 bytes of row padding: values 0, 20, ..., 220.
    input_ = std::make_unique<ImageRegion>(6 * 3, client::MakeImageRecord(4, 3, PixelFormat::GRAY8, 6));
    std::vector<uint8_t> pixels(18, 0xEE);  // the padding is bright: it must not count
    // i / 4 is the row, i % 4 the column and 6 the stride: i = 5 puts the value 100 at byte 1 * 6
    // + 1 = 7.
    for (int i = 0; i < 12; ++i) pixels[(i / 4) * 6 + i % 4] = static_cast<uint8_t>(i * 20);
    input_->region.Write(pixels);
    output_ = std::make_unique<ImageRegion>(12, client::MakeImageRecord(4, 3, PixelFormat::GRAY8));
  }

  // Runs the engine on input_. The output's description and tensor are added together or both left
  // out, so the two always agree.
  int Process(Context& outPara, bool withOutput) {
    Context inPara;
    inPara.paramMap["inputDescription"] = input_->Description();
    TensorList inputs{input_->Tensor()};
    TensorList outputs;
    if (withOutput) {
      inPara.paramMap["outputDescription"] = output_->Description();
      outputs.push_back(output_->Tensor());
    }
    return adapter_->Process(inPara, inputs, outputs, outPara);
  }

  std::shared_ptr<IEngineAdapter> adapter_;
  std::unique_ptr<ImageRegion> input_;
  std::unique_ptr<ImageRegion> output_;
};

TEST_F(TemplateEngineTest, ThresholdsTheImageAndSendsAnEvent) {
  Context config;
  config.paramMap["threshold"] = "100";
  ASSERT_EQ(adapter_->Init(config), 0);
  auto listener = std::make_shared<RecordingListener>();
  std::shared_ptr<rpc::IRPCListener> entry = listener;
  ASSERT_EQ(adapter_->RegisterListener(entry), 0);
  entry.reset();  // the engine keeps its own copy

  // Counted after Init and RegisterListener, so the later comparison covers only what Process
  // opens.
  const int fdsBefore = CountOpenFds();
  Context outPara;
  ASSERT_EQ(Process(outPara, true), 0);
  // The pixel equal to the threshold counts as bright: 100, 120, ..., 220 are seven values.
  EXPECT_EQ(outPara.paramMap["brightPixels"], "7");  // 100 ... 220
  EXPECT_EQ(output_->region.ReadAll(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(CountOpenFds(), fdsBefore);  // the event region was closed

  std::vector<RecordingListener::Event> events = listener->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 1);
  EXPECT_EQ(events[0].regions, std::vector<std::string>{"7"});
}

TEST_F(TemplateEngineTest, WorksWithoutListenerOrOutputAndSurvivesAFailedSend) {
  Context config;
  ASSERT_EQ(adapter_->Init(config), 0);
  std::shared_ptr<rpc::IRPCListener> none;
  ASSERT_EQ(adapter_->RegisterListener(none), 0);
  Context outPara;
  ASSERT_EQ(Process(outPara, false), 0);
  EXPECT_EQ(outPara.paramMap["brightPixels"], "5");  // default threshold 128: 140 ... 220

  auto listener = std::make_shared<RecordingListener>();
  listener->FailSends();
  std::shared_ptr<rpc::IRPCListener> entry = listener;
  ASSERT_EQ(adapter_->RegisterListener(entry), 0);
  Context again;
  EXPECT_EQ(Process(again, false), 0);
  // One recorded event shows that the send was attempted, so the success above is not due to
  // skipping the listener.
  EXPECT_EQ(listener->Events().size(), 1u);
}

TEST_F(TemplateEngineTest, RefusesBadConfigurationAndUninitialisedProcess) {
  Context outPara;
  EXPECT_NE(Process(outPara, false), 0);
  // Just above and just below the 8-bit range, no number, empty, and a number with a trailing
  // space.
  for (const char* bad : {"256", "-1", "abc", "", "12 "}) {
    Context config;
    config.paramMap["threshold"] = bad;
    EXPECT_NE(adapter_->Init(config), 0) << bad;
  }
  // A refused Init must not leave the adapter usable.
  EXPECT_NE(Process(outPara, false), 0);
  // A failed call answers only its reason.
  EXPECT_EQ(outPara.paramMap, (std::map<std::string, std::string>{{"error", "not initialised"}}));
}

TEST_F(TemplateEngineTest, ReadsBgrByTheMeanOfItsChannelsAndWritesBgr) {
  Context config;
  config.paramMap["threshold"] = "100";
  ASSERT_EQ(adapter_->Init(config), 0);
  // Two pixels: mean 110 (on) and mean 90 (off); 2 bytes of padding.
  ImageRegion bgr(8, client::MakeImageRecord(2, 1, PixelFormat::BGR888, 8));
  // (130 + 100 + 100) / 3 = 110 and (60 + 90 + 120) / 3 = 90. The second pixel's last channel
  // alone exceeds 100, so judging by that channel would count it; the 0xFF padding would show up
  // if read as pixels.
  bgr.region.Write({130, 100, 100, 60, 90, 120, 0xFF, 0xFF});
  ImageRegion out(6, client::MakeImageRecord(2, 1, PixelFormat::BGR888));
  Context inPara;
  inPara.paramMap["inputDescription"] = bgr.Description();
  inPara.paramMap["outputDescription"] = out.Description();
  TensorList inputs{bgr.Tensor()};
  TensorList outputs{out.Tensor()};
  Context outPara;
  ASSERT_EQ(adapter_->Process(inPara, inputs, outputs, outPara), 0);
  EXPECT_EQ(outPara.paramMap["brightPixels"], "1");
  // The bright pixel is written as 255 in all three channels, the other as 0.
  EXPECT_EQ(out.region.ReadAll(), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
}

}  // namespace
}  // namespace test
}  // namespace krel
