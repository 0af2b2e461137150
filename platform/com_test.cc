/*
 * Exercises object creation, initialisation counting, scoped registration and the error text
 * through a small reference-counted object. The count and the error text belong to the thread and
 * outlive a test, so each test leaves both as it found them. Second threads are started to show
 * that neither is shared.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <thread>

namespace mb {
namespace {

constexpr CLSID kTestClass = {
    0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kTestClass in the last byte alone, 9 against 8, so the lookup has to compare ids to
// their end.
constexpr CLSID kUnknownClass = {
    0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr IID kTestInterface = {
    0x87654321, 0x4321, 0x4321, {8, 7, 6, 5, 4, 3, 2, 1}};

// Starts with one reference, which belongs to whoever receives the new object, so a single Release
// deletes it.
class Counted : public IUnknown {
 public:
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::uint32_t refs_ = 1;
};

HRESULT MakeCounted(const IID& iid, void** out) {
  if (!(iid == kTestInterface)) return E_NOINTERFACE;
  *out = static_cast<IUnknown*>(new Counted);
  return S_OK;
}

constexpr std::uint32_t kContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

TEST(ComTest, CreationFailures) {
  ScopedClassRegistration registration(kTestClass, MakeCounted);
  // A non-null start value lets the later null check prove that a failing call clears the pointer.
  void* out = reinterpret_cast<void*>(1);

  // The class is registered here, so the status shows that initialisation is checked before the
  // lookup.
  EXPECT_EQ(
      CoCreateInstance(kTestClass, nullptr, kContext, kTestInterface, &out),
      CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(
      CoCreateInstance(kUnknownClass, nullptr, kContext, kTestInterface, &out),
      REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, kContext, IID_IUnknown, &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The class is known, but 0x4 shares no bit with CLSCTX_INPROC_SERVER (0x1), so the context
  // alone causes the failure.
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER,
                             kTestInterface, &out),
            REGDB_E_CLASSNOTREG);

  ASSERT_EQ(
      CoCreateInstance(kTestClass, nullptr, kContext, kTestInterface, &out),
      S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
  CoUninitialize();
}

TEST(ComTest, InitialisationPairsCountPerThread) {
  EXPECT_EQ(com_testing::InitializeCount(), 0);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(com_testing::InitializeCount(), 2);

  // This thread's count is 2 at this point, yet the new thread starts from 0 and gets S_OK, not
  // S_FALSE.
  std::thread other([] {
    EXPECT_EQ(com_testing::InitializeCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  });
  other.join();

  CoUninitialize();
  EXPECT_EQ(com_testing::InitializeCount(), 1);
  CoUninitialize();
  EXPECT_EQ(com_testing::InitializeCount(), 0);
  CoUninitialize();  // Unmatched: stays at zero.
  EXPECT_EQ(com_testing::InitializeCount(), 0);
}

TEST(ComTest, InjectedInitialisationFailureIsNotCounted) {
  com_testing::FailNextInitialize(E_FAIL);
  EXPECT_EQ(CoInitialize(nullptr), E_FAIL);
  EXPECT_EQ(com_testing::InitializeCount(), 0);
  // S_OK shows both that the injected failure was used up and that the failed call was not
  // counted.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(ComTest, ScopedRegistrationRestoresThePreviousFactory) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  void* out = nullptr;
  {
    ScopedClassRegistration registration(kTestClass, MakeCounted);
    ASSERT_EQ(
        CoCreateInstance(kTestClass, nullptr, kContext, kTestInterface, &out),
        S_OK);
    static_cast<IUnknown*>(out)->Release();
  }
  // No factory was registered before the scope, so its end leaves the class unknown again.
  EXPECT_EQ(
      CoCreateInstance(kTestClass, nullptr, kContext, kTestInterface, &out),
      REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(ComTest, ErrorDescriptionIsTakenOncePerThread) {
  EXPECT_EQ(TakeErrorDescription(), u"");
  SetErrorDescription(u"disk full");
  // Runs while the text is still pending on the first thread, and must neither see it nor take it.
  std::thread other([] { EXPECT_EQ(TakeErrorDescription(), u""); });
  other.join();
  EXPECT_EQ(TakeErrorDescription(), u"disk full");
  EXPECT_EQ(TakeErrorDescription(), u"");
  SetErrorDescription(u"stale");
  ClearErrorDescription();
  EXPECT_EQ(TakeErrorDescription(), u"");
}

}  // namespace
}  // namespace mb
