// Expected values of the platform's conversions, computed with Python (rtl_reference.py
// writes RtlReference.inc; the tests need no Python).
#pragma once

struct RefBcdToDouble {
  const char* Text;
  double Value;
};
struct RefDoubleToBcd {
  double Value;
  const char* Text;  // "" when the value needs more than 64 digits or 63 places
};
struct RefFloatText {
  double Value;
  const char* General;
  const char* Fixed3;
  const char* Exponent4;
};
struct RefStrToFloat {
  const char* Text;
  bool Valid;
  double Value;
};
struct RefDecode {
  double Value;
  int Year, Month, Day, Hour, Minute, Second, MSec;
};
struct RefCurrency {
  double Value;
  bool Valid;
  long long Raw;
};
struct RefTextToInt64 {
  const char* Text;
  bool Valid;
  long long Value;
};

#include "RtlReference.inc"
