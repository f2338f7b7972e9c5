#include "qiv/families.h"
