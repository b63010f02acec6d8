// The C interface's encoding half (being written).
#include "yalo/yalo.h"
