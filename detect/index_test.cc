#include "detect/index.h"
