// EkvoLink.h alone, as C++ (the C11 side is c_link.c).
#include <EkvoLink.h>

// Both declarations of the automation strings in one unit: they must agree.
#include "automation/bstr.h"

static_assert(sizeof(OLECHAR) == 2, "automation strings are UTF-16");
