// Unaligned reads and writes of values and references inside record buffers; private to
// the MemData implementation files. Record slots have no alignment, so every access goes
// through memcpy.
#pragma once

#include <cstring>

namespace memdata_slots {

inline void* ReadPtr(const void* Slot) {
  void* p;
  std::memcpy(&p, Slot, sizeof(p));
  return p;
}

inline void WritePtr(void* Slot, const void* p) { std::memcpy(Slot, &p, sizeof(p)); }

template <class T>
T ReadAs(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
void WriteAs(void* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace memdata_slots
