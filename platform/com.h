// A small stand-in for the COM runtime: per-thread initialisation, a class
// registry and object creation through it.
//
// The product's metabase store registers itself here for its class; tests
// register fakes the same way, so code under test reaches its Admin Base
// Object exactly as the product does.
#ifndef MBPORT_PLATFORM_COM_H_
#define MBPORT_PLATFORM_COM_H_

#include <cstdint>
#include <functional>
#include <string>

namespace mb {

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);

constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr std::uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 0x4;

struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend bool operator==(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;

// The base of every interface: slots 0 to 2.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  // Drops one reference; the object deletes itself when none is left.
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

extern const IID IID_IUnknown;

// Returns S_OK for the first call on a thread and S_FALSE for nested ones;
// each non-negative return must be matched by one CoUninitialize.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// Creates an object of a registered class and returns it, holding one
// reference, through *out. Fails with CO_E_NOTINITIALIZED before
// CoInitialize on this thread, REGDB_E_CLASSNOTREG for an unknown class or
// a context without CLSCTX_INPROC_SERVER, and with what the factory returns
// (E_NOINTERFACE for an interface it does not have) otherwise.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer,
                         std::uint32_t context, const IID& iid, void** out);

// Builds an object of the class for the interface iid into *out.
using ClassFactory = std::function<HRESULT(const IID& iid, void** out)>;

// Registers factory for clsid, replacing any earlier one; an empty factory
// removes the registration. Returns the factory that was there before.
ClassFactory CoRegisterClass(const CLSID& clsid, ClassFactory factory);

// Registers a factory for its own lifetime and restores the previous one.
class ScopedClassRegistration {
 public:
  ScopedClassRegistration(const CLSID& clsid, ClassFactory factory);
  ~ScopedClassRegistration();
  ScopedClassRegistration(const ScopedClassRegistration&) = delete;
  ScopedClassRegistration& operator=(const ScopedClassRegistration&) = delete;

 private:
  CLSID clsid_;
  ClassFactory previous_;
};

// Why the last failing call on this thread failed, in words: what a
// component knows beyond the status it returns (a server's message, a
// file system error). A component sets it as it fails; a caller that saw
// a failure takes it, once. It never holds a password.
void SetErrorDescription(std::u16string description);
// Returns the description and clears it; empty when none was set.
[[nodiscard]] std::u16string TakeErrorDescription();
// Forgets any description: a component calls it as a call begins, so that
// what is taken after a failure belongs to that failure.
void ClearErrorDescription();

namespace com_testing {
// Outstanding CoInitialize calls on this thread.
int InitializeCount();
// Makes the next CoInitialize on this thread return status (a failure).
void FailNextInitialize(HRESULT status);
}  // namespace com_testing

}  // namespace mb

#endif  // MBPORT_PLATFORM_COM_H_
