/*
 * Checks TestMetabase by the way in that its users take: SetUp creates a connection with
 * CoCreateInstance, the tests drive it, then compare statuses, recorded call lines or the dumped
 * tree. The cases cover recording, an injected failure of one call, the rollback of a write handle
 * left open, and a failed creation. A test that releases base_ itself sets it to null, so that
 * TearDown does not release it twice.
 */
#include "store/testing/test_metabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metabase/status.h"

namespace mb {
namespace {

using ::testing::ElementsAre;

constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

class TestMetabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(CoInitialize(nullptr), 0);
    void* out = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext,
                               IID_IMSAdminBase, &out),
              S_OK);
    base_ = static_cast<IMSAdminBase*>(out);
  }
  void TearDown() override {
    if (base_) base_->Release();
    CoUninitialize();
  }

  // Built with the fixture, before SetUp, so the class is registered when SetUp creates base_;
  // destroyed after TearDown, so the connection is gone first.
  TestMetabase fake_;
  IMSAdminBase* base_ = nullptr;
};

TEST_F(TestMetabaseTest, RecordsEveryCall) {
  METADATA_HANDLE h = 0;
  ASSERT_EQ(base_->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  EXPECT_EQ(base_->AddKey(h, u"/A/B"), S_OK);
  // /A came into being with /A/B, hence this answer: ERROR_ALREADY_EXISTS is 183, or 0xB7,
  // recorded as 0x800700B7.
  EXPECT_EQ(base_->AddKey(h, u"/A"), StatusFromError(ERROR_ALREADY_EXISTS));
  unsigned char bytes[] = {1, 2, 3, 4};
  METADATA_RECORD record{7, 0, 1, BINARY_METADATA, 4, bytes, 0};
  EXPECT_EQ(base_->SetData(h, u"/A", &record), S_OK);
  EXPECT_EQ(base_->CloseKey(h), S_OK);
  char16_t name[METADATA_MAX_NAME_LEN];
  EXPECT_EQ(base_->EnumKeys(0, u"/A", name, 0), S_OK);
  EXPECT_EQ(std::u16string(name), u"B");
  EXPECT_EQ(base_->EnumKeys(0, u"/A", name, 1),
            StatusFromError(ERROR_NO_MORE_ITEMS));
  base_->Release();
  base_ = nullptr;

  EXPECT_THAT(
      fake_.CallLines(),
      ElementsAre("OpenKey(0,,2) = 0x00000000", "AddKey(1,/A/B) = 0x00000000",
                  "AddKey(1,/A) = 0x800700B7", "SetData(1,/A,#7) = 0x00000000",
                  "CloseKey(1) = 0x00000000", "EnumKeys(0,/A,0) = 0x00000000",
                  "EnumKeys(0,/A,1) = 0x80070103", "Release() = 0x00000000"));
  EXPECT_EQ(fake_.Dump(),
            "/\n"
            "  A\n"
            "    #7 attr=0 user=1 type=3 tag=0 01020304\n"
            "    B\n");
  EXPECT_EQ(fake_.open_connections(), 0);
}

TEST_F(TestMetabaseTest, FailsTheNthCallOfAnOperation) {
  fake_.AddKeyDirect(u"/A/x");
  fake_.AddKeyDirect(u"/A/y");
  fake_.AddKeyDirect(u"/A/z");
  const HRESULT injected = StatusFromError(ERROR_NOT_ENOUGH_MEMORY);
  fake_.FailCall(AdminOp::kEnumKeys, 2, injected);
  char16_t name[METADATA_MAX_NAME_LEN];
  struct Step {
    std::uint32_t index;
    HRESULT status;
  };
  // The count goes by calls, not by index: the second EnumKeys fails and the third, asking for
  // index 1 again, succeeds.
  const Step steps[] = {{0, S_OK}, {1, injected}, {1, S_OK}, {2, S_OK}};
  for (const Step& step : steps) {
    EXPECT_EQ(base_->EnumKeys(0, u"/A", name, step.index), step.status);
  }
  EXPECT_THAT(fake_.CallLines(), ElementsAre("EnumKeys(0,/A,0) = 0x00000000",
                                             "EnumKeys(0,/A,1) = 0x80070008",
                                             "EnumKeys(0,/A,1) = 0x00000000",
                                             "EnumKeys(0,/A,2) = 0x00000000"));
}

TEST_F(TestMetabaseTest, ReleaseWithoutCloseKeyRollsBack) {
  METADATA_HANDLE h = 0;
  ASSERT_EQ(base_->OpenKey(0, u"", METADATA_PERMISSION_WRITE, 1000, &h), S_OK);
  ASSERT_EQ(base_->AddKey(h, u"/gone"), S_OK);
  base_->Release();
  base_ = nullptr;
  // The write handle was never closed, so the committed tree is still just the root.
  EXPECT_EQ(fake_.Dump(), "/\n");
}

TEST_F(TestMetabaseTest, CreationFailureIsReported) {
  // base_ was already created in SetUp, so only the creation below meets the failure.
  fake_.FailCreation(E_OUTOFMEMORY);
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_MSAdminBase, nullptr, kContext,
                             IID_IMSAdminBase, &out),
            E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace mb
