#include "detect/text.h"
