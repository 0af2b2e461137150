/*
 * Appends strings in port file form to a byte buffer, either bare with their terminator or as
 * whole items led by a code.
 */
#include "port/port_format.h"

namespace mb {

void AppendPortString(std::u16string_view text, std::string* out) {
  AppendUtf16Le(text, out);
  out->append(kCodeUnitSize, '\0');
}

void AppendStringItem(PortCode code, std::u16string_view text,
                      std::string* out) {
  unsigned char bytes[kCodeSize];
  PutLe32(code, bytes);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  AppendPortString(text, out);
}

}  // namespace mb
