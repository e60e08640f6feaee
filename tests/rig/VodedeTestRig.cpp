#include "VodedeTestRig.h"
