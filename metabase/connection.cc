/*
 * Pairs COM initialisation with one Admin Base instance, both undone by one disconnect.
 */
#include "metabase/connection.h"

#include <utility>

namespace mb {

std::u16string ConnectToMetabase(IMSAdminBase** base) {
  constexpr std::uint32_t kClassContext =
      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
  *base = nullptr;
  if (CoInitialize(nullptr) < 0) return u"CoInitialize() failed";
  void* object = nullptr;
  if (CoCreateInstance(CLSID_MSAdminBase, nullptr, kClassContext,
                       IID_IMSAdminBase, &object) < 0) {
    // CoInitialize succeeded, so this failure path has to balance it.
    CoUninitialize();
    return u"Cannot create CLSID_MSAdminBase instance";
  }
  *base = static_cast<IMSAdminBase*>(object);
  return u"";
}

void DisconnectFromMetabase(IMSAdminBase** base) {
  if (*base == nullptr) return;
  // Release must precede CoUninitialize, which may unload the object's library.
  std::exchange(*base, nullptr)->Release();
  CoUninitialize();
}

}  // namespace mb
