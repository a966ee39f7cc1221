#include "detect/tokens.h"
