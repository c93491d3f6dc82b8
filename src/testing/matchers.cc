#include "testing/matchers.h"
